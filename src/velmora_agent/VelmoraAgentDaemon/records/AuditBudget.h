#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <optional>

namespace agent::linux_platform {

// How much of the audit trail one uid other than root may fill: per window
// (a minute from its first record), at most so many records and bytes,
// whatever it reconnects or asks for. What comes past that is not written
// but counted by kind, and each kind's count is given once its window has
// ended ("uid U: N records of kind K dropped in the last minute"). Times are
// milliseconds of a monotonic clock. Used from one thread.
class AuditBudget
{
public:
    struct Limits
    {
        int records = 60;
        qint64 bytes = 32 * 1024;
        qint64 windowMs = 60 * 1000;
    };
    // What one uid had dropped of one kind in a window that ended.
    struct Dropped
    {
        uint uid = 0;
        QString kind;
        qint64 records = 0;
        qint64 bytes = 0;
        int channel = 0; // the caller's, as given to admit()

        // "uid 1000: 42 records of kind login dropped in the last minute".
        QString summary() const;
    };

    explicit AuditBudget(const Limits& limits);

    // Whether a record of bytes, of kind, caused by uid, may be written now.
    // Drops are counted apart for each kind and channel (where the caller
    // would have written them).
    bool admit(uint uid, const QString& kind, qint64 bytes, qint64 nowMs, int channel = 0);
    // The drops of every window that has ended by nowMs (every window when
    // all: the service stops); those windows are forgotten.
    QList<Dropped> takeEnded(qint64 nowMs, bool all = false);
    // When the first window holding drops ends; none when none holds any.
    std::optional<qint64> nextEnd() const;

    const Limits& limits() const { return m_limits; }

private:
    struct Window
    {
        qint64 start = 0;
        int records = 0;
        qint64 bytes = 0;
        QMap<QPair<int, QString>, Dropped> dropped; // by channel and kind
    };

    Limits m_limits;
    QHash<uint, Window> m_windows;
};

} // namespace agent::linux_platform
