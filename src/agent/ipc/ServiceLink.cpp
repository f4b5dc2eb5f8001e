#include "ipc/ServiceLink.h"

#include "ipc/PeerCredentials.h"
#include "ipc/session/MessageKinds.h"

#include <cerrno>
#include <poll.h>

namespace agent {

ServiceLinkError::ServiceLinkError(Step step, const QString& path)
    : IpcError(QStringLiteral("cannot open the service link at %1").arg(path))
    , step(step)
    , path(path)
{ }

Readiness waitReady(int fd, short events, int wakeFd, const QDeadlineTimer& deadline)
{
    while (true) {
        pollfd fds[2] = { { fd, events, 0 }, { wakeFd, POLLIN, 0 } };
        // A deadline that never expires gives -1, which poll takes as no timeout. Others are
        // capped so that they fit an int: with 150000 ms left, poll runs for up to 60000, 60000
        // and 30000 ms, as the loop goes on until the deadline has expired.
        const qint64 remaining = deadline.remainingTime();
        const int rc
            = ::poll(fds, wakeFd >= 0 ? 2 : 1, remaining < 0 ? -1 : int(qMin<qint64>(remaining, 60000)));
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return Readiness::Failed;
        }
        // Tested before fd, so a wake-up wins when both are ready at once.
        if (wakeFd >= 0 && fds[1].revents != 0)
            return Readiness::Woken;
        // poll reports POLLERR and POLLHUP unasked, so Ready can also mean a broken link; the
        // caller's next send or recv finds that out.
        if (fds[0].revents != 0)
            return Readiness::Ready;
        if (deadline.hasExpired())
            return Readiness::TimedOut;
    }
}

namespace {

    // Taking errno as an argument reads it before building the error's strings can change it.
    [[noreturn]] void fail(ServiceLinkError::Step step, const QString& path, int errorNumber = 0)
    {
        ServiceLinkError error(step, path);
        error.errorNumber = errorNumber;
        throw error;
    }

    void wait(int fd, short events, int wakeFd, const QDeadlineTimer& deadline, const QString& path)
    {
        switch (waitReady(fd, events, wakeFd, deadline)) {
        case Readiness::Ready:
            return;
        case Readiness::Woken:
            fail(ServiceLinkError::Step::Stopped, path);
        case Readiness::TimedOut:
            fail(ServiceLinkError::Step::HelloTimeout, path);
        case Readiness::Failed:
            fail(ServiceLinkError::Step::Wait, path, errno);
        }
    }

} // namespace

FileDescriptor openServiceLink(
    const QString& path, uid_t ownUid, const QDeadlineTimer& deadline, int wakeFd, FrameReader& reader)
{
    const QDeadlineTimer helloDeadline = qMin(deadline, QDeadlineTimer(kIpcHelloTimeoutMs));
    const sockaddr_un address = unixAddress(path);
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        fail(ServiceLinkError::Step::CreateSocket, path, errno);
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    // A Unix socket connects at once or not at all; EAGAIN means the
    // service's backlog is full, which the caller's retry covers.
    if (rc != 0)
        fail(ServiceLinkError::Step::Connect, path, errno);

    const std::optional<PeerCredentials> peer = peerCredentials(fd.get());
    if (!peer)
        fail(ServiceLinkError::Step::PeerUnknown, path);
    // Decided before the first byte is sent, so a refused peer never receives HELLO.
    if (!serviceAcceptable(peer->uid, ownUid)) {
        ServiceLinkError error(ServiceLinkError::Step::PeerRefused, path);
        error.peerUid = peer->uid;
        throw error;
    }

    const QByteArray hello = encodeFrame(REQ_HELLO, QByteArray(1, char(kIpcProtocolVersion)));
    qsizetype written = 0;
    // send may take only part of the frame; written marks where the next attempt resumes.
    while (written < hello.size()) {
        const ssize_t n = ::send(fd.get(), hello.constData() + written, size_t(hello.size() - written),
            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            written += n;
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            wait(fd.get(), POLLOUT, wakeFd, helloDeadline, path);
        else if (errno != EINTR)
            fail(ServiceLinkError::Step::Write, path, errno);
    }

    char buffer[4096];
    while (!reader.hasFrame()) {
        if (reader.hasError()) {
            ServiceLinkError error(ServiceLinkError::Step::Malformed, path);
            error.detail = reader.errorString();
            throw error;
        }
        // One helloDeadline covers all rounds of both loops, so an answer arriving byte by byte
        // gains no extra time.
        wait(fd.get(), POLLIN, wakeFd, helloDeadline, path);
        const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0)
            reader.feed(buffer, n);
        else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            fail(ServiceLinkError::Step::Closed, path); // ECONNRESET and the like, as an orderly end
    }
    const Frame answer = reader.takeFrame();
    // The size check also makes at(0) valid for the version test below.
    if (answer.kind != MSG_HELLO || answer.payload.size() != 1) {
        ServiceLinkError error(ServiceLinkError::Step::NotHello, path);
        error.kind = answer.kind;
        throw error;
    }
    if (quint8(answer.payload.at(0)) != kIpcProtocolVersion) {
        ServiceLinkError error(ServiceLinkError::Step::OtherVersion, path);
        error.version = quint8(answer.payload.at(0));
        throw error;
    }
    return fd;
}

} // namespace agent
