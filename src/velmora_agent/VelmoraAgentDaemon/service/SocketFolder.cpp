#include "service/SocketFolder.h"

#include "utils/Errors.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace agent::linux_platform {

SocketFolder::SocketFolder(const QString& path)
    : m_path(path)
{
    if (m_path.isEmpty())
        throw AgentError(QStringLiteral("IPC_SOCKET_DIR is empty"));
    prepareFolder();
    takeLock();
}

SocketFolder::~SocketFolder()
{
    // The lock file itself stays: unlinking it would let a newcomer lock a
    // fresh file while another process still holds the old one.
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

QString SocketFolder::lockPath() const
{
    return m_path + QStringLiteral("/service.lock");
}

void SocketFolder::prepareFolder()
{
    const QByteArray native = QFile::encodeName(m_path);
    if (::mkdir(native.constData(), 0755) != 0 && errno != EEXIST)
        throw AgentError(
            QStringLiteral("cannot create the socket folder %1: %2").arg(m_path, errnoText(errno)));

    // Checked and changed through one descriptor: a path looked at twice can
    // be swapped for a link between the check and the change.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP)
            throw AgentError(QStringLiteral("the socket folder %1 is not a folder").arg(m_path));
        throw AgentError(
            QStringLiteral("cannot open the socket folder %1: %2").arg(m_path, errnoText(errno)));
    }
    struct stat st = {};
    QString problem;
    if (::fstat(fd, &st) != 0)
        problem = QStringLiteral("cannot inspect the socket folder %1: %2").arg(m_path, errnoText(errno));
    // Whoever else owns or can write the folder could swap our sockets.
    else if (st.st_uid != ::geteuid())
        problem = QStringLiteral("the socket folder %1 belongs to uid %2, not to this service (uid %3)")
                      .arg(m_path)
                      .arg(st.st_uid)
                      .arg(::geteuid());
    // mkdir honours the umask; the folder must be searchable by every user.
    else if ((st.st_mode & 07777) != 0755 && ::fchmod(fd, 0755) != 0)
        problem
            = QStringLiteral("cannot set the mode of the socket folder %1: %2").arg(m_path, errnoText(errno));
    ::close(fd);
    if (!problem.isEmpty())
        throw AgentError(problem);
}

void SocketFolder::takeLock()
{
    const QByteArray native = QFile::encodeName(lockPath());
    m_lockFd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lockFd < 0)
        throw AgentError(
            QStringLiteral("cannot open the lock file %1: %2").arg(lockPath(), errnoText(errno)));
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(m_lockFd);
        m_lockFd = -1;
        if (error == EWOULDBLOCK)
            throw AgentError(
                QStringLiteral("another agent service is already running (it holds %1)").arg(lockPath()));
        errno = error;
        throw AgentError(QStringLiteral("cannot lock %1: %2").arg(lockPath(), errnoText(errno)));
    }
}

} // namespace agent::linux_platform
