/*
 * Implements both plain-socket ends over Unix stream sockets. RawServer listens from its
 * constructor on, so a client can connect before serveOnce starts the thread that accepts it; the
 * destructor wakes that thread, joins it and only then closes the descriptors. RawClient has no
 * thread: its socket is non-blocking, and write and poll do their work in the caller.
 */
#include "RawPeer.h"

#include "ipc/UnixSocket.h"

#include <QFile>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

RawServer::RawServer(const QString& path)
{
    // A socket file left at the path would make bind fail, so it is unlinked first.
    const sockaddr_un address = agent::unixAddress(path);
    ::unlink(address.sun_path);
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(m_listenFd, 8) != 0)
        qFatal("RawServer cannot listen at %s", address.sun_path);
}

RawServer::~RawServer()
{
    // The order matters: the flag ends the holding loop, and the shutdowns wake a thread blocked
    // in accept, recv or send. Closing waits for the join, so the thread cannot touch a descriptor
    // number that has been reused.
    m_stop = true;
    ::shutdown(m_listenFd, SHUT_RDWR);
    const int conn = m_connFd.load();
    if (conn >= 0)
        ::shutdown(conn, SHUT_RDWR);
    if (m_thread.joinable())
        m_thread.join();
    if (m_connFd >= 0)
        ::close(m_connFd);
    ::close(m_listenFd);
}

void RawServer::serveOnce(const QByteArray& reply, bool closeAfter, bool readHello)
{
    // Call this once per object, as assigning to a thread that is still joinable terminates the
    // program. The reply is captured by value because the thread may outlive the caller's
    // argument.
    m_thread = std::thread([this, reply, closeAfter, readHello] {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        m_connFd = fd;
        if (readHello) {
            char buffer[6];
            size_t got = 0;
            while (got < sizeof(buffer)) {
                const ssize_t n = ::recv(fd, buffer + got, sizeof(buffer) - got, 0);
                if (n <= 0)
                    return;
                got += size_t(n);
            }
            m_hello = QByteArray(buffer, sizeof(buffer));
            // Set after the bytes are stored, so hello() on another thread sees either nothing or
            // all six.
            m_helloRead = true;
        }
        qsizetype sent = 0;
        while (sent < reply.size()) {
            // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end
            // the test process.
            const ssize_t n = ::send(fd, reply.constData() + sent, size_t(reply.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += n;
        }
        if (closeAfter) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        // Hold the connection without reading until the destructor shuts it down.
        while (!m_stop)
            ::usleep(10000);
    });
}

QByteArray RawServer::hello() const
{
    return m_helloRead ? m_hello : QByteArray();
}

RawClient::RawClient(const QString& path)
{
    const sockaddr_un address = agent::unixAddress(path);
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

RawClient::~RawClient()
{
    close();
}

bool RawClient::write(const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // A full socket gets up to ten seconds to drain, then the write fails. The bytes
            // already sent stay sent.
            pollfd pfd = { m_fd, POLLOUT, 0 };
            if (::poll(&pfd, 1, 10000) > 0)
                continue;
        }
        return false;
    }
    return true;
}

bool RawClient::poll()
{
    char buffer[65536];
    while (m_fd >= 0 && !m_closed) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
            m_received.append(buffer, int(n));
            continue;
        }
        // Zero means the peer closed; errors such as a reset count as closed too, while "nothing
        // there yet" does not.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            m_closed = true;
        break;
    }
    return m_closed;
}

void RawClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Resetting to -1 makes a second close, such as the destructor's, harmless.
    m_fd = -1;
}
