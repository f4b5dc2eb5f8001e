/*
 * Runs the client side of the service link over one stream socket, with an eventfd that interrupts
 * every wait. start() opens the link and hands over a reader that may already hold frames;
 * getMessage() then alternates between taking complete frames, polling and reading chunks, while
 * the send methods all go through one write(). Reading and writing take separate mutexes, and
 * stop() takes neither, so it can end a wait in progress. A link that was stopped cannot be
 * started again.
 */
#include "ipc/session/ClientIPC.h"

#include "ipc/FrameReader.h"
#include "ipc/ServiceLink.h"
#include "ipc/UnixSocket.h"
#include "ipc/session/MessageKinds.h"
#include "service/SocketPaths.h"
#include "utils/Errors.h"

#include <QDeadlineTimer>
#include <cerrno>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace agent {

namespace {

    constexpr size_t kReadChunk = 64 * 1024;

    // Waits until fd is ready for events or wakeFd is readable (then *woken);
    // false when the deadline passed first.
    bool waitFor(int fd, short events, int wakeFd, const QDeadlineTimer& deadline, bool* woken)
    {
        const Readiness readiness = waitReady(fd, events, wakeFd, deadline);
        if (readiness == Readiness::Failed)
            throw IpcError(QStringLiteral("poll on the IPC link failed: %1").arg(errnoText(errno)));
        *woken = readiness == Readiness::Woken;
        // A wake-up also returns true, so callers have to look at *woken before they use fd.
        return readiness != Readiness::TimedOut;
    }

    // The tray agent's words for a failed opening (its log and its start-up error).
    QString openingText(const ServiceLinkError& error)
    {
        using Step = ServiceLinkError::Step;
        switch (error.step) {
        case Step::CreateSocket:
            return QStringLiteral("cannot create IPC socket: %1").arg(errnoText(error.errorNumber));
        case Step::Connect:
            return QStringLiteral("cannot connect to %1: %2").arg(error.path, errnoText(error.errorNumber));
        case Step::PeerUnknown:
            return QStringLiteral("cannot read the peer credentials of %1").arg(error.path);
        case Step::PeerRefused:
            return QStringLiteral("IPC peer at %1 runs as uid %2, neither root nor this user")
                .arg(error.path)
                .arg(error.peerUid);
        case Step::Wait:
            return QStringLiteral("poll on the IPC link failed: %1").arg(errnoText(error.errorNumber));
        case Step::Write:
            return QStringLiteral("IPC write failed: %1").arg(errnoText(error.errorNumber));
        case Step::HelloTimeout:
            return QStringLiteral("no HELLO from the service within %1 ms").arg(kIpcHelloTimeoutMs);
        case Step::Stopped:
            return QStringLiteral("IPC link stopped during the opening");
        case Step::Closed:
            return QStringLiteral("service closed the IPC link during the opening");
        case Step::Malformed:
            return QStringLiteral("malformed IPC opening: %1").arg(error.detail);
        case Step::NotHello:
            return QStringLiteral("service did not answer HELLO (kind 0x%1)")
                .arg(error.kind, 2, 16, QLatin1Char('0'));
        case Step::OtherVersion:
            return QStringLiteral("service speaks IPC version %1, not %2")
                .arg(error.version)
                .arg(kIpcProtocolVersion);
        }
        // Reached only by a step that has no case above.
        return error.message();
    }

    ServiceMessage toMessage(Frame frame)
    {
        ServiceMessage message;
        message.msgId = frame.kind;
        switch (frame.kind) {
        // These kinds carry no data: a payload that came along is dropped and data stays an
        // invalid QVariant.
        case MSG_DISCONNECT:
        case MSG_LOGOFF:
            break;
        case MSG_SCRIPT:
            message.data = QString::fromUtf8(frame.payload);
            break;
        default:
            message.data = frame.payload;
            break;
        }
        return message;
    }

} // namespace

// getMessage() keeps readMutex during its whole wait, which has no time limit. Whatever must work
// meanwhile, such as write() and stop(), therefore must not take it, and shares only the atomics
// and the descriptors with the reader.
struct ClientIPC::Private
{
    QString path;
    FileDescriptor socket;
    FileDescriptor wake; // eventfd, readable for good once stop() ran

    std::mutex writeMutex;
    std::mutex readMutex;
    FrameReader reader; // under readMutex
    bool ended = false; // under readMutex: end of stream or read error seen
    bool errorReported = false; // under readMutex
    std::atomic<bool> stopped { false };
    std::atomic<bool> broken { false }; // a write failed: the stream is unusable

    // Reads what is there (one chunk) into the reader; notes the end of the stream.
    void readChunk();
    void write(const QByteArray& frame, const QDeadlineTimer& deadline);
    // Cuts the connection so that the reader sees its end.
    void breakLink()
    {
        // The flag turns away later writes; the shutdown makes the reader's recv() return 0, so
        // getMessage() ends as well.
        broken = true;
        ::shutdown(socket.get(), SHUT_RDWR);
    }
};

void ClientIPC::Private::readChunk()
{
    char buffer[kReadChunk];
    while (true) {
        // Readiness reported by poll() can be gone by now. MSG_DONTWAIT then yields EAGAIN and
        // getMessage() polls again, instead of blocking here where the eventfd could not wake it.
        const ssize_t n = ::recv(socket.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // ECONNRESET and the like: the link is gone, as on an orderly end.
            ended = true;
            return;
        }
        if (n == 0) {
            ended = true;
            return;
        }
        // A chunk may hold several frames or only a piece of one; the reader keeps the rest until
        // the next chunk.
        reader.feed(buffer, n);
        return;
    }
}

void ClientIPC::Private::write(const QByteArray& frame, const QDeadlineTimer& deadline)
{
    // Held until the whole frame is out, or frames from two callers could mix on the stream. The
    // deadline was started by the caller, so time spent waiting for this lock counts against it.
    std::lock_guard<std::mutex> lock(writeMutex);
    if (!socket.valid() || stopped || broken)
        throw IpcError(QStringLiteral("IPC link is not open"));
    qsizetype written = 0;
    while (written < frame.size()) {
        // The socket may take only part: of 100000 bytes it might accept 60000, and the next round
        // sends from offset 60000. Without MSG_NOSIGNAL a closed peer would raise SIGPIPE, which
        // by default ends the process.
        const ssize_t n = ::send(socket.get(), frame.constData() + written, size_t(frame.size() - written),
            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            written += n;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // Saved first, as the shutdown() in breakLink() may overwrite errno.
            const int error = errno;
            // With nothing sent the stream still stands at a frame boundary, so only a cut frame
            // breaks the link.
            if (written > 0)
                breakLink();
            throw IpcError(QStringLiteral("IPC write failed: %1").arg(errnoText(error)));
        }
        bool woken = false;
        // The same deadline serves every round, so it limits the whole frame and not each wait.
        if (!waitFor(socket.get(), POLLOUT, wake.get(), deadline, &woken) || woken) {
            // Part of a frame may be out: nothing can follow it on this stream.
            if (written > 0)
                breakLink();
            throw IpcError(woken ? QStringLiteral("IPC link stopped during a write")
                                 : QStringLiteral("IPC write timed out: the service does not read"));
        }
    }
}

ClientIPC::ClientIPC(int port)
    : ClientIPC(ipcSocketPath(port))
{ }

ClientIPC::ClientIPC(const QString& socketPath)
    : m_d(new Private)
{
    m_d->path = socketPath;
    m_d->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Throwing here skips the destructor, but m_d is already a complete member and is released.
    if (!m_d->wake.valid())
        throw IpcError(QStringLiteral("cannot create the IPC wake-up event: %1").arg(errnoText(errno)));
}

ClientIPC::~ClientIPC()
{
    // This only signals. m_d is freed right afterwards, so a getMessage() on another thread must
    // have returned before the object is destroyed.
    stop();
}

void ClientIPC::start()
{
    // After a failed opening the socket is still invalid, so start() may be tried again; after a
    // success or a stop() it may not.
    if (m_d->socket.valid())
        throw IpcError(QStringLiteral("IPC link already started"));
    if (m_d->stopped)
        throw IpcError(QStringLiteral("IPC link was stopped"));
    std::lock_guard<std::mutex> lock(m_d->readMutex);
    try {
        // Passing the eventfd lets a stop signal interrupt the opening too. The socket is assigned
        // only on success.
        m_d->socket = openServiceLink(
            m_d->path, ::getuid(), QDeadlineTimer(kIpcHelloTimeoutMs), m_d->wake.get(), m_d->reader);
    } catch (const ServiceLinkError& error) {
        // Frames behind the answer stay queued for getMessage(); after a
        // failed opening nothing of it stays.
        m_d->reader = FrameReader();
        throw IpcError(openingText(error));
    }
    running = true;
}

bool ClientIPC::requestInformation(const QString& logindSession)
{
    m_d->write(encodeFrame(REQ_INFORMATION, logindSession.toUtf8()), QDeadlineTimer(kWriteTimeoutMs));
    // Never false: each failure leaves write() as an exception.
    return true;
}

void ClientIPC::sendLogin(const QString& userName)
{
    m_d->write(encodeFrame(REQ_LOGIN, userName.toUtf8()), QDeadlineTimer(kWriteTimeoutMs));
}

void ClientIPC::sendLogout(const QString& userName)
{
    m_d->write(encodeFrame(REQ_LOGOUT, userName.toUtf8()), QDeadlineTimer(kWriteTimeoutMs));
}

void ClientIPC::requestExtension()
{
    m_d->write(encodeFrame(REQ_EXTEND), QDeadlineTimer(kWriteTimeoutMs));
}

void ClientIPC::confirm(const QString& messageId)
{
    m_d->write(encodeFrame(REQ_ACK, messageId.toUtf8()), QDeadlineTimer(kWriteTimeoutMs));
}

void ClientIPC::sendState(const QByteArray& report)
{
    m_d->write(encodeFrame(REQ_STATE, report), QDeadlineTimer(kWriteTimeoutMs));
}

std::optional<ServiceMessage> ClientIPC::getMessage()
{
    // Lets one caller at a time wait and read, and keeps the reader apart from start().
    std::lock_guard<std::mutex> lock(m_d->readMutex);
    if (!m_d->socket.valid())
        return std::nullopt;
    // Checked before the queue, so frames still waiting are not delivered once stop() has run.
    while (!m_d->stopped) {
        // Frames completed before the end or a fault still count.
        if (m_d->reader.hasFrame())
            return toMessage(m_d->reader.takeFrame());
        if (m_d->reader.hasError() || m_d->ended) {
            running = false;
            // A fault is thrown once; later calls return nothing, so a caller that loops on after
            // the exception comes to an end.
            if (m_d->errorReported)
                return std::nullopt;
            m_d->errorReported = true;
            ::shutdown(m_d->socket.get(), SHUT_RDWR);
            if (m_d->reader.hasError())
                throw IpcError(QStringLiteral("malformed IPC frame: %1").arg(m_d->reader.errorString()));
            // An end between two frames is an orderly close, while one inside a frame means that
            // data was lost.
            if (m_d->reader.midFrame())
                throw IpcError(QStringLiteral("IPC link ended inside a frame"));
            return std::nullopt;
        }
        bool woken = false;
        // Without a deadline the result cannot mean a timeout, so only woken matters. stop() sets
        // the flag before it signals, so the loop condition sees it after a wake-up.
        waitFor(m_d->socket.get(), POLLIN, m_d->wake.get(), QDeadlineTimer(QDeadlineTimer::Forever), &woken);
        if (!woken)
            m_d->readChunk();
    }
    return std::nullopt;
}

void ClientIPC::stop()
{
    running = false;
    // The exchange lets only the first call signal and shut down, even if two threads arrive
    // together.
    if (m_d->stopped.exchange(true))
        return;
    const quint64 one = 1;
    // Wakes a getMessage() or a write waiting in poll(); never read back.
    [[maybe_unused]] const ssize_t n = ::write(m_d->wake.get(), &one, sizeof(one));
    // Shut down but not closed: another thread may still be polling this descriptor, and a closed
    // number could be reused for something else.
    if (m_d->socket.valid())
        ::shutdown(m_d->socket.get(), SHUT_RDWR);
}

QString ClientIPC::socketPath() const
{
    return m_d->path;
}

} // namespace agent
