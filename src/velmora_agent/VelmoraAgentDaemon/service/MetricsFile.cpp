#include "MetricsFile.h"

#include "log/Logger.h"
#include "utils/Errors.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace agent::linux_platform {

namespace {

    // Writes all of data to fd; false with errno set on failure.
    bool writeAll(int fd, const QByteArray& data)
    {
        const char* at = data.constData();
        qint64 left = data.size();
        while (left > 0) {
            const ssize_t written = ::write(fd, at, size_t(left));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            at += written;
            left -= written;
        }
        return true;
    }

    // The new file beside the old one (a rename across file systems is not
    // atomic), hidden and without the ".prom" suffix so that the collector
    // never reads it. Throws AgentError naming the step that failed.
    void replaceAtomically(const QString& path, const QByteArray& content)
    {
        const QFileInfo target(path);
        QByteArray temp = QFile::encodeName(
            target.absolutePath() + QStringLiteral("/.") + target.fileName() + QStringLiteral(".XXXXXX"));
        const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0)
            throw AgentError(
                QStringLiteral("cannot create a file beside %1: %2").arg(path, errnoText(errno)));
        // The collector runs as its own user: the figures hold no secret.
        bool done = ::fchmod(fd, 0644) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
        const int error = errno;
        done = ::close(fd) == 0 && done;
        if (done && ::rename(temp.constData(), QFile::encodeName(path).constData()) == 0)
            return;
        const int renameError = errno;
        ::unlink(temp.constData());
        throw AgentError(
            QStringLiteral("cannot write %1: %2").arg(path, errnoText(done ? renameError : error)));
    }

} // namespace

MetricsFile::MetricsFile(
    const QString& path, std::function<QByteArray()> render, const Options& options, QObject* parent)
    : QObject(parent)
    , m_path(path)
    , m_render(std::move(render))
{
    m_interval.setInterval(options.intervalMs);
    m_soon.setInterval(options.coalesceMs);
    m_soon.setSingleShot(true);
    connect(&m_interval, &QTimer::timeout, this, &MetricsFile::write);
    connect(&m_soon, &QTimer::timeout, this, &MetricsFile::write);
}

MetricsFile::MetricsFile(const QString& path, std::function<QByteArray()> render, QObject* parent)
    : MetricsFile(path, std::move(render), Options(), parent)
{ }

void MetricsFile::start()
{
    write();
    m_interval.start();
}

void MetricsFile::changed()
{
    // A running timer is not restarted, so steady changes cannot put the write off: with 200 ms,
    // changes at 0, 50 and 150 ms share the write at 200.
    if (!m_soon.isActive())
        m_soon.start();
}

bool MetricsFile::write()
{
    m_soon.stop();
    try {
        replaceAtomically(m_path, m_render());
    } catch (const AgentError& e) {
        if (!m_failing)
            logger.warn(QStringLiteral("Metrics not written, trying again quietly: {}"), e.message());
        m_failing = true;
        return false;
    }
    if (m_failing)
        logger.info(QStringLiteral("Metrics written again to {}"), m_path);
    m_failing = false;
    ++m_writes;
    return true;
}

} // namespace agent::linux_platform
