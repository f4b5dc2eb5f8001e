/*
 * Writes log records to standard error and, when one is set, to a file. Direct calls, exception()
 * and Qt's messages through qtHandler() all end in Logger::write(), which filters by level, splits
 * the text into prefixed lines and writes them under g_writeLock. setFile() swaps the descriptor
 * under the same lock. configure() sets the level and detects the journal before it opens the
 * file, so a refusal is already reported in the right form.
 */
#include "log/Logger.h"

#include "config/Config.h"
#include "utils/Errors.h"
#include "utils/ExceptionToMessage.h"

#include <QDateTime>
#include <QFile>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace agent {

// The constexpr constructor makes this constant-initialized, so initializers of other static
// objects can already log through it.
Logger logger;

namespace {

    // Held for the writes and for the swap of the file descriptor, so setFile() cannot close a
    // descriptor that write() is still using.
    std::mutex g_writeLock;

    // Name in the line, and the syslog priority the journal reads from a
    // line's "<N>" prefix, by level.
    struct LevelText
    {
        const char* name;
        const char* journalPrefix;
    };
    const LevelText kLevels[]
        = { { "DEBUG", "<7>" }, { "INFO", "<6>" }, { "WARNING", "<4>" }, { "ERROR", "<3>" } };

    const LevelText& levelText(LogLevel level)
    {
        const int i = int(level);
        // A value outside 0 to 3 is shown as INFO rather than read past the table.
        return kLevels[i >= 0 && i <= 3 ? i : 1];
    }

    QString threadName()
    {
        QThread* t = QThread::currentThread();
        const QString name = t ? t->objectName() : QString();
        if (!name.isEmpty())
            return name;
        // On Linux the first thread's id equals the process id, which tells an unnamed main thread
        // from the others.
        if (::syscall(SYS_gettid) == ::getpid())
            return QStringLiteral("MainThread");
        return QStringLiteral("Thread-%1").arg(::syscall(SYS_gettid));
    }

    void writeAll(int fd, const QByteArray& bytes)
    {
        const char* p = bytes.constData();
        qsizetype left = bytes.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, size_t(left));
            if (n < 0 && errno == EINTR)
                continue;
            // Errors other than EINTR drop the rest silently, since the logger has no further
            // place to report to. A short write is continued from where it stopped.
            if (n <= 0)
                return;
            p += n;
            left -= n;
        }
    }

    void qtHandler(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        switch (type) {
        case QtDebugMsg:
            logger.debug(text);
            break;
        case QtInfoMsg:
            logger.info(text);
            break;
        case QtWarningMsg:
            logger.warn(text);
            break;
        case QtCriticalMsg:
        // Only the logging is done here: for a fatal message Qt itself ends the process once the
        // handler returns.
        case QtFatalMsg:
            logger.error(text);
            break;
        }
    }

    QString backtraceText()
    {
        void* frames[48];
        const int n = ::backtrace(frames, 48);
        char** symbols = ::backtrace_symbols(frames, n);
        // backtrace_symbols() allocates its result; when that fails, the record is written without
        // a backtrace.
        if (!symbols)
            return QString();
        QString out;
        // Skip this function and Logger::exception itself.
        for (int i = 2; i < n; ++i)
            out += QStringLiteral("\n    at ") + QString::fromLocal8Bit(symbols[i]);
        ::free(symbols);
        return out;
    }

} // namespace

// Matching is exact and case-sensitive: "WARNING" gives Info.
LogLevel logLevelFromName(const QString& name)
{
    if (name == QLatin1String("debug"))
        return LogLevel::Debug;
    if (name == QLatin1String("warning"))
        return LogLevel::Warning;
    if (name == QLatin1String("error"))
        return LogLevel::Error;
    return LogLevel::Info;
}

void Logger::write(LogLevel level, const QString& text)
{
    if (!enabled(level))
        return;
    // A record of several lines (an exception's backtrace, a message with
    // line breaks) is written as several lines, each with the whole prefix,
    // so that a reader filtering by time, level or thread keeps all of it.
    // The journal stamps each line itself and reads its priority from the
    // line's start.
    const bool journal = m_journal.load(std::memory_order_relaxed);
    const QByteArray head = (QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"))
        + QLatin1Char(' '))
                                .toUtf8();
    const QByteArray tail
        = (QLatin1String(levelText(level).name) + QStringLiteral(" [") + threadName() + QStringLiteral("] "))
              .toUtf8();
    const QByteArray priority(levelText(level).journalPrefix);
    QByteArray lines;
    QByteArray journalLines;
    QList<QByteArray> parts = text.toUtf8().split('\n');
    // A closing line break would add a line holding the prefix alone: "a\nb\n" splits into a, b
    // and an empty part, which is dropped. Empty text is a single part and still gives one line.
    if (parts.size() > 1 && parts.constLast().isEmpty())
        parts.removeLast();
    for (const QByteArray& part : qAsConst(parts)) {
        lines += head + tail + part + '\n';
        if (journal)
            journalLines += priority + tail + part + '\n';
    }
    // All formatting is done before the lock is taken, so other threads wait only for the writes.
    std::lock_guard<std::mutex> lock(g_writeLock);
    // The file gets the timestamped form even when standard error is the journal.
    writeAll(STDERR_FILENO, journal ? journalLines : lines);
    const int fd = m_fileFd.load();
    if (fd >= 0)
        writeAll(fd, lines);
}

void Logger::error(const std::exception& e)
{
    error(QString::fromUtf8(e.what()));
}

void Logger::exception()
{
    const std::exception_ptr current = std::current_exception();
    QString what = current ? exceptionToMessage(current) : QStringLiteral("no exception is being handled");
    error(QStringLiteral("Exception: ") + what + backtraceText());
}

// A refusal returns before the exchange below, so a file set earlier stays in use. An empty path
// leaves fd at -1, which ends file logging.
bool Logger::setFile(const QString& path, QString* why)
{
    int fd = -1;
    if (!path.isEmpty()) {
        // O_NONBLOCK: a FIFO put in the file's place must not hang the open;
        // it is refused below like any file that is not regular.
        fd = ::open(QFile::encodeName(path).constData(),
            O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
        if (fd < 0) {
            if (why)
                *why = errno == ELOOP ? QStringLiteral("it is a symbolic link") : errnoText(errno);
            return false;
        }
        struct stat st
        {
        };
        QString refusal;
        // The checks look at the open descriptor, not the path, so they hold for the very file
        // that will be written even if the name is changed meanwhile. The first that fails gives
        // the reason.
        if (::fstat(fd, &st) != 0)
            refusal = errnoText(errno);
        else if (!S_ISREG(st.st_mode))
            refusal = QStringLiteral("not a regular file");
        else if (st.st_uid != ::geteuid())
            refusal = QStringLiteral("owned by uid %1, not %2").arg(st.st_uid).arg(::geteuid());
        else if (st.st_mode & (S_IWGRP | S_IWOTH))
            refusal = QStringLiteral("writable by group or others");
        else if (st.st_nlink != 1)
            refusal = QStringLiteral("it has %1 links").arg(st.st_nlink);
        if (!refusal.isEmpty()) {
            ::close(fd);
            if (why)
                *why = refusal;
            return false;
        }
        ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    }
    std::lock_guard<std::mutex> lock(g_writeLock);
    const int old = m_fileFd.exchange(fd);
    if (old >= 0)
        ::close(old);
    return true;
}

void Logger::detectJournal()
{
    // systemd sets JOURNAL_STREAM to "<device>:<inode>" of the stream it
    // connects; a child that inherited the variable but not the descriptor
    // must not take it for the journal.
    bool journal = false;
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    const int colon = stream.indexOf(':');
    struct stat st
    {
    };
    if (colon > 0 && ::fstat(STDERR_FILENO, &st) == 0) {
        bool okDev = false;
        bool okIno = false;
        const qulonglong dev = stream.left(colon).toULongLong(&okDev);
        const qulonglong ino = stream.mid(colon + 1).toULongLong(&okIno);
        // Both numbers must parse and match what standard error really is: "9:4711" counts only
        // for device 9 and inode 4711.
        journal = okDev && okIno && dev == qulonglong(st.st_dev) && ino == qulonglong(st.st_ino);
    }
    m_journal.store(journal, std::memory_order_relaxed);
}

void Logger::configure(const QString& file)
{
    setLevel(logLevelFromName(config().LOG_LEVEL));
    detectJournal();
    QString why;
    if (!setFile(file, &why))
        error(QStringLiteral("Log file %1 not used: %2").arg(untrusted(file), why));
}

void Logger::configure()
{
    configure(config().LOG_FILE);
}

void Logger::installQtHandler()
{
    qInstallMessageHandler(qtHandler);
}

} // namespace agent
