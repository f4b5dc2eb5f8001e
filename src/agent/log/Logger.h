#pragma once

#include "log/Format.h"

#include <QString>
#include <atomic>
#include <exception>

namespace agent {

enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// The process's one logger. Each line carries a timestamp with milliseconds,
// the level, the thread's name and the text, and goes to standard error and,
// when configured, to a file. Lines are written whole with one write() under a
// lock, so threads never interleave within a line. Usable before the
// application object exists and from any thread. Qt's own messages are routed
// through the same sink (see installQtHandler).
class Logger
{
public:
    constexpr Logger() = default;

    void debug(const QString& text) { write(LogLevel::Debug, text); }
    void info(const QString& text) { write(LogLevel::Info, text); }
    void warn(const QString& text) { write(LogLevel::Warning, text); }
    void error(const QString& text) { write(LogLevel::Error, text); }
    // Writes the error's message text.
    void error(const std::exception& e);

    // "{}" placeholders filled in order; nothing is rendered below the level.
    template <typename... Args> void debug(const QString& pattern, const Args&... args)
    {
        if (enabled(LogLevel::Debug))
            debug(format(pattern, args...));
    }
    template <typename... Args> void info(const QString& pattern, const Args&... args)
    {
        if (enabled(LogLevel::Info))
            info(format(pattern, args...));
    }
    template <typename... Args> void warn(const QString& pattern, const Args&... args)
    {
        if (enabled(LogLevel::Warning))
            warn(format(pattern, args...));
    }
    template <typename... Args> void error(const QString& pattern, const Args&... args)
    {
        error(format(pattern, args...));
    }

    // Called while an exception is being handled: records its type, its
    // message and a backtrace of the handling site, at error level.
    void exception();

    bool enabled(LogLevel level) const { return int(level) >= m_level.load(std::memory_order_relaxed); }
    void setLevel(LogLevel level) { m_level.store(int(level), std::memory_order_relaxed); }
    // Also append to this file (empty: standard error only). The file is
    // opened without following a symbolic link (created 0600 when missing) and
    // kept only when it is a regular file with one link, owned by the
    // process's effective user and not writable by group or others. Returns
    // false when it is refused or cannot be opened; *why then says why.
    bool setFile(const QString& path, QString* why = nullptr);
    // Level from the run's configuration, file as given by the program
    // (LOG_FILE for the service and the control tool, the expanded
    // AGENT_LOG_FILE for the tray agent). A refused file is reported in one
    // line on standard error; logging goes on to standard error alone.
    void configure(const QString& file);
    // configure(LOG_FILE).
    void configure();
    // Whether standard error is the journal (JOURNAL_STREAM names its device
    // and inode); its lines then start with their syslog priority ("<6>")
    // instead of a timestamp. Read again by configure().
    void detectJournal();
    // Routes qDebug/qWarning/... of Qt itself into this logger.
    static void installQtHandler();

    void write(LogLevel level, const QString& text);

private:
    std::atomic<int> m_level { int(LogLevel::Info) };
    std::atomic<int> m_fileFd { -1 };
    std::atomic<bool> m_journal { false };
};

extern Logger logger;

// "debug", "info", "warning", "error" → level; anything else → Info.
LogLevel logLevelFromName(const QString& name);

} // namespace agent
