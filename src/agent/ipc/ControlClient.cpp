#include "ipc/ControlClient.h"

#include "ipc/FrameReader.h"
#include "ipc/MessageKinds.h"
#include "ipc/PeerCredentials.h"
#include "ipc/UnixSocket.h"
#include "utils/Errors.h"

#include <QElapsedTimer>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace agent::linux_platform {

namespace {

    // Waits until fd is ready for events or the deadline passes.
    void waitFor(int fd, short events, const QElapsedTimer& clock, int timeoutMs)
    {
        while (true) {
            const qint64 left = timeoutMs - clock.elapsed();
            if (left <= 0)
                throw IpcError(QStringLiteral("the agent service did not answer in time"));
            pollfd p = { fd, events, 0 };
            const int n = ::poll(&p, 1, int(left));
            if (n > 0)
                return;
            if (n < 0 && errno != EINTR)
                throw IpcError(
                    QStringLiteral("waiting for the agent service failed: %1").arg(errnoText(errno)));
        }
    }

} // namespace

ControlClient::ControlClient(const QString& socketPath, int timeoutMs)
    : m_path(socketPath)
    , m_timeoutMs(timeoutMs)
{ }

ControlClient::Reply ControlClient::request(quint8 kind, const QByteArray& payload)
{
    QElapsedTimer clock;
    clock.start();
    const sockaddr_un address = unixAddress(m_path);
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        throw IpcError(QStringLiteral("cannot create a socket: %1").arg(errnoText(errno)));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN)
            throw IpcError(
                QStringLiteral("cannot reach the agent service at %1: %2").arg(m_path, errnoText(errno)));
        waitFor(fd.get(), POLLOUT, clock, m_timeoutMs);
    }
    const auto peer = peerCredentials(fd.get());
    if (!peer)
        throw IpcError(QStringLiteral("cannot reach the agent service at %1: not connected").arg(m_path));
    if (!serviceAcceptable(peer->uid, ::geteuid()))
        throw IpcError(
            QStringLiteral("%1 is served by uid %2, neither root nor this user").arg(m_path).arg(peer->uid));

    const QByteArray out
        = encodeFrame(REQ_HELLO, QByteArray(1, char(IPC_PROTOCOL_VERSION))) + encodeFrame(kind, payload);
    qsizetype written = 0;
    while (written < out.size()) {
        const ssize_t n
            = ::send(fd.get(), out.constData() + written, size_t(out.size() - written), MSG_NOSIGNAL);
        if (n >= 0) {
            written += n;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitFor(fd.get(), POLLOUT, clock, m_timeoutMs);
        } else if (errno != EINTR) {
            throw IpcError(
                QStringLiteral("the agent service closed the connection: %1").arg(errnoText(errno)));
        }
    }

    FrameReader reader;
    bool helloSeen = false;
    char buffer[64 * 1024];
    while (true) {
        while (reader.hasFrame()) {
            Frame frame = reader.takeFrame();
            if (!helloSeen) {
                if (frame.kind != MSG_HELLO || frame.payload != QByteArray(1, char(IPC_PROTOCOL_VERSION)))
                    throw IpcError(QStringLiteral("the agent service speaks another protocol"));
                helloSeen = true;
                continue;
            }
            return Reply { frame.kind, frame.payload };
        }
        if (reader.hasError())
            throw IpcError(
                QStringLiteral("malformed reply from the agent service: %1").arg(reader.errorString()));
        waitFor(fd.get(), POLLIN, clock, m_timeoutMs);
        const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n == 0)
            throw IpcError(QStringLiteral("the agent service closed the connection without a reply"));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throw IpcError(QStringLiteral("reading from the agent service failed: %1").arg(errnoText(errno)));
        }
        reader.feed(buffer, n);
    }
}

} // namespace agent::linux_platform
