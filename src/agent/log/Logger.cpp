#include "log/Logger.h"

#include "config/Config.h"
#include "utils/ExceptionToMessage.h"

#include <QDateTime>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace agent {

Logger logger;

namespace {

std::mutex g_writeLock;

const char* levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug:
        return "DEBUG";
    case LogLevel::Info:
        return "INFO";
    case LogLevel::Warning:
        return "WARNING";
    case LogLevel::Error:
        return "ERROR";
    }
    return "INFO";
}

QString threadName()
{
    QThread* t = QThread::currentThread();
    const QString name = t ? t->objectName() : QString();
    if (!name.isEmpty())
        return name;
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
    const QString line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"))
        + QLatin1Char(' ') + QLatin1String(levelName(level)) + QStringLiteral(" [") + threadName()
        + QStringLiteral("] ") + text + QLatin1Char('\n');
    const QByteArray bytes = line.toUtf8();
    std::lock_guard<std::mutex> lock(g_writeLock);
    writeAll(STDERR_FILENO, bytes);
    const int fd = m_fileFd.load();
    if (fd >= 0)
        writeAll(fd, bytes);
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

bool Logger::setFile(const QString& path)
{
    int fd = -1;
    if (!path.isEmpty()) {
        fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0)
            return false;
    }
    std::lock_guard<std::mutex> lock(g_writeLock);
    const int old = m_fileFd.exchange(fd);
    if (old >= 0)
        ::close(old);
    return true;
}

void Logger::configure()
{
    setLevel(logLevelFromName(config().LOG_LEVEL));
    if (!setFile(config().LOG_FILE))
        warn(QStringLiteral("Cannot open log file %1").arg(config().LOG_FILE));
}

void Logger::installQtHandler()
{
    qInstallMessageHandler(qtHandler);
}

} // namespace agent
