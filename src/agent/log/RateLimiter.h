#pragma once

#include <QHash>
#include <QString>
#include <cstdint>

namespace agent {

// Keeps one source (e.g. one uid) from growing the log: at most `perSecond`
// lines per key in each second; the lines past that are dropped and counted,
// and their count is reported once, with the key's next line that is let
// through ("… N more lines for uid 1000 suppressed"). Not thread-safe: use it
// from one thread (the service's event loop).
class RateLimiter
{
public:
    explicit RateLimiter(int perSecond = 5, int maxKeys = 4096);

    // Whether a line for key may be written at nowMs (a monotonic clock in
    // milliseconds). When it may and lines of that key were dropped before,
    // *suppressed receives their count (and the count starts again at 0).
    bool admitAt(const QString& key, std::int64_t nowMs, int* suppressed = nullptr);
    bool admit(const QString& key, int* suppressed = nullptr);

    // Writes text at warning level when admitted, preceded by the summary of
    // what this key had suppressed.
    void warn(const QString& key, const QString& text);
    // The same at info level.
    void info(const QString& key, const QString& text);

private:
    struct Window
    {
        std::int64_t start = 0;
        int lines = 0;
        int suppressed = 0;
    };
    void prune(std::int64_t nowMs);

    int m_perSecond;
    int m_maxKeys;
    QHash<QString, Window> m_windows;
};

} // namespace agent
