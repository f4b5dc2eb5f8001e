#include "ipc/control/ControlClient.h"

#include "ipc/FrameReader.h"
#include "ipc/ServiceLink.h"
#include "ipc/session/MessageKinds.h"
#include "utils/Errors.h"

#include <QDeadlineTimer>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace agent {

namespace {

    // Waits until fd is ready for events or the deadline passes.
    void waitFor(int fd, short events, const QDeadlineTimer& deadline)
    {
        switch (waitReady(fd, events, -1, deadline)) {
        case Readiness::Ready:
        case Readiness::Woken:
            return;
        case Readiness::TimedOut:
            throw IpcError(QStringLiteral("the agent service did not answer in time"));
        case Readiness::Failed:
            throw IpcError(QStringLiteral("waiting for the agent service failed: %1").arg(errnoText(errno)));
        }
    }

    // The control tool's words for a failed opening (what the admin reads).
    QString openingText(const ServiceLinkError& error)
    {
        using Step = ServiceLinkError::Step;
        switch (error.step) {
        case Step::CreateSocket:
            return QStringLiteral("cannot create a socket: %1").arg(errnoText(error.errorNumber));
        case Step::Connect:
            return QStringLiteral("cannot reach the agent service at %1: %2")
                .arg(error.path, errnoText(error.errorNumber));
        case Step::PeerUnknown:
            return QStringLiteral("cannot reach the agent service at %1: not connected").arg(error.path);
        case Step::PeerRefused:
            return QStringLiteral("%1 is served by uid %2, neither root nor this user")
                .arg(error.path)
                .arg(error.peerUid);
        case Step::Wait:
            return QStringLiteral("waiting for the agent service failed: %1")
                .arg(errnoText(error.errorNumber));
        case Step::Write:
            return QStringLiteral("the agent service closed the connection: %1")
                .arg(errnoText(error.errorNumber));
        case Step::HelloTimeout:
        case Step::Stopped:
            return QStringLiteral("the agent service did not answer in time");
        case Step::Closed:
            return QStringLiteral("the agent service closed the connection without a reply");
        case Step::Malformed:
            return QStringLiteral("malformed reply from the agent service: %1").arg(error.detail);
        case Step::NotHello:
        case Step::OtherVersion:
            return QStringLiteral("the agent service speaks another protocol");
        }
        return error.message();
    }

} // namespace

ControlClient::ControlClient(const QString& socketPath, int timeoutMs)
    : m_path(socketPath)
    , m_timeoutMs(timeoutMs)
{ }

ControlClient::Reply ControlClient::request(quint8 kind, const QByteArray& payload)
{
    const QDeadlineTimer deadline(m_timeoutMs);
    FrameReader reader;
    FileDescriptor fd;
    try {
        fd = openServiceLink(m_path, ::geteuid(), deadline, -1, reader);
    } catch (const ServiceLinkError& error) {
        throw IpcError(openingText(error));
    }

    // A service that refuses us answers and closes at once: its reply may
    // already be on the way when our request no longer goes out.
    const QByteArray out = encodeFrame(kind, payload);
    int sendError = 0;
    qsizetype written = 0;
    while (written < out.size() && sendError == 0) {
        const ssize_t n
            = ::send(fd.get(), out.constData() + written, size_t(out.size() - written), MSG_NOSIGNAL);
        if (n >= 0)
            written += n;
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            waitFor(fd.get(), POLLOUT, deadline);
        else if (errno != EINTR)
            sendError = errno;
    }
    const auto closed = [&] {
        return IpcError(sendError != 0
                ? QStringLiteral("the agent service closed the connection: %1").arg(errnoText(sendError))
                : QStringLiteral("the agent service closed the connection without a reply"));
    };

    char buffer[64 * 1024];
    while (true) {
        if (reader.hasFrame()) {
            Frame frame = reader.takeFrame();
            return Reply { frame.kind, frame.payload };
        }
        if (reader.hasError())
            throw IpcError(
                QStringLiteral("malformed reply from the agent service: %1").arg(reader.errorString()));
        waitFor(fd.get(), POLLIN, deadline);
        const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n == 0)
            throw closed();
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (sendError != 0)
                throw closed();
            throw IpcError(QStringLiteral("reading from the agent service failed: %1").arg(errnoText(errno)));
        }
        reader.feed(buffer, n);
    }
}

} // namespace agent
