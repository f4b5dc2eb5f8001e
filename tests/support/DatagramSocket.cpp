/*
 * Binds a Unix datagram socket at a given path and hands out what arrives there, one datagram per
 * call.
 */
#include "DatagramSocket.h"

#include <QFile>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

DatagramSocket::DatagramSocket(const QString& path)
{
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    // The path must be shorter than sun_path, so that the zeroed address keeps a terminating null
    // byte; a longer one leaves m_bound false.
    if (size_t(native.size()) >= sizeof(address.sun_path))
        return;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    m_bound = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

DatagramSocket::~DatagramSocket()
{
    ::close(m_fd);
}

QByteArray DatagramSocket::next(int timeoutMs)
{
    pollfd p = { m_fd, POLLIN, 0 };
    // Zero means timeout and a negative value an error; both read as an empty result, just like a
    // datagram without content.
    if (::poll(&p, 1, timeoutMs) <= 0)
        return {};
    // As large as a journal entry sent whole in one datagram may be.
    QByteArray datagram(256 * 1024, Qt::Uninitialized);
    const ssize_t n = ::recv(m_fd, datagram.data(), size_t(datagram.size()), 0);
    datagram.truncate(n > 0 ? int(n) : 0);
    return datagram;
}
