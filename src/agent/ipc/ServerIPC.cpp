/*
 * Serves framed messages to many local clients over one Unix socket, driven by socket notifiers on
 * the Qt event loop. A new connection is checked against the limits and must open with HELLO
 * before its timer runs out; later frames go to the owner as requestReceived. Outgoing frames are
 * appended to a per-client buffer, written at once as far as the socket allows and finished when
 * it becomes writable. Reading, writing and the owner's slots can each close a client, so code
 * looks clients up by id again after anything that may have done so.
 */
#include "ipc/ServerIPC.h"

#include "ipc/FrameReader.h"
#include "ipc/MessageKinds.h"
#include "ipc/PeerCredentials.h"
#include "ipc/UnixSocket.h"
#include "log/Logger.h"
#include "utils/Errors.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace agent {

namespace {

    // Per readiness event: bounded so that one busy peer cannot starve the others.
    constexpr int READ_CHUNK = 64 * 1024;
    // With the chunk size this caps one activation at 4 * 64 KiB = 256 KiB per client; what is
    // left stays in the socket and makes the notifier fire again.
    constexpr int READS_PER_EVENT = 4;
    constexpr int ACCEPTS_PER_EVENT = 64;

} // namespace

struct ServerIPC::Private
{
    struct Client
    {
        ClientId id = 0;
        FileDescriptor fd;
        PeerCredentials peer;
        // Set by a valid HELLO. Until then the connection is left out of clients(), send() refuses
        // it and closing it emits no signal.
        bool helloDone = false;
        FrameReader reader;
        QByteArray output; // bytes not yet written, starting at outputOffset
        // Moving this offset after a partial write avoids shifting the rest of output each time;
        // flush() drops the written part once that pays off.
        int outputOffset = 0;
        QSocketNotifier* readNotifier = nullptr;
        QSocketNotifier* writeNotifier = nullptr;
        QTimer* helloTimer = nullptr;

        qint64 pending() const { return output.size() - outputOffset; }
    };

    ServerIPC* q = nullptr;
    Limits limits;
    QString path;
    FileDescriptor listenFd;
    // Device and inode of the socket file made by listen(), by which close() recognises it.
    dev_t socketDev = 0;
    ino_t socketIno = 0;
    QSocketNotifier* listenNotifier = nullptr;
    std::map<ClientId, std::unique_ptr<Client>> clients;
    // Counts up and is not reset by close(), so a callback that still holds the id of a closed
    // connection finds nothing instead of a newer client.
    ClientId nextId = 1;
    // Refusals come as fast as a local user can connect: at most one line a second.
    QElapsedTimer refusalLogged;
    int refusalsUnlogged = 0;

    // Refusals within a second of the last logged one are only counted, and the next line reports
    // them. With refusals at 0, 200, 500 and 1200 ms, the first is logged at once and the last
    // adds "(and 2 more refused)".
    void logRefusal(const QString& text)
    {
        if (refusalLogged.isValid() && refusalLogged.elapsed() < 1000) {
            ++refusalsUnlogged;
            return;
        }
        refusalLogged.start();
        if (refusalsUnlogged > 0)
            logger.warn(QStringLiteral("%1 (and %2 more refused)").arg(text).arg(refusalsUnlogged));
        else
            logger.warn(text);
        refusalsUnlogged = 0;
    }

    Client* find(ClientId id) const
    {
        const auto it = clients.find(id);
        return it == clients.end() ? nullptr : it->second.get();
    }
    // Includes connections that have not sent HELLO, so a user cannot get round the limit by
    // staying silent.
    int countForUid(uid_t uid) const
    {
        int n = 0;
        for (const auto& entry : clients)
            n += entry.second->peer.uid == uid ? 1 : 0;
        return n;
    }

    void acceptConnections();
    void readFrom(ClientId id);
    void handleFrame(ClientId id, Frame frame);
    // Writes what the socket takes now; false when the connection failed.
    bool flush(Client* client);
    void onWritable(ClientId id);
    bool queue(Client* client, const QByteArray& frame);
    void closeClient(ClientId id, const QString& reason);
};

void ServerIPC::Private::acceptConnections()
{
    for (int i = 0; i < ACCEPTS_PER_EVENT && listenFd.valid(); ++i) {
        // Accepted sockets do not inherit these flags from the listening one on Linux.
        // Non-blocking mode is what lets readFrom() call recv() until it reports EAGAIN.
        FileDescriptor fd(::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.valid()) {
            // A signal or a client that gave up while queued says nothing about the next
            // connection, so the loop goes on.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                logger.warn(QStringLiteral("IPC accept failed: %1").arg(errnoText(errno)));
            return;
        }
        const std::optional<PeerCredentials> peer = peerCredentials(fd.get());
        if (!peer) {
            logger.warn(QStringLiteral("IPC connection without peer credentials closed"));
            continue;
        }
        // The limits are tested before a Client exists, so a refused connection costs no notifiers
        // and no timer. It is accepted first because the log line needs its uid.
        if (int(clients.size()) >= limits.maxClients) {
            logRefusal(QStringLiteral("IPC connection of uid %1 refused: %2 connections open")
                           .arg(peer->uid)
                           .arg(clients.size()));
            continue;
        }
        if (countForUid(peer->uid) >= limits.maxClientsPerUid) {
            logRefusal(QStringLiteral("IPC connection of uid %1 refused: %2 connections of that uid open")
                           .arg(peer->uid)
                           .arg(limits.maxClientsPerUid));
            continue;
        }

        auto client = std::make_unique<Client>();
        const ClientId id = nextId++;
        client->id = id;
        client->peer = *peer;
        client->fd = std::move(fd);
        client->readNotifier = new QSocketNotifier(client->fd.get(), QSocketNotifier::Read, q);
        // The callbacks capture the id, not the Client pointer, since the client may be gone by
        // the time one runs.
        QObject::connect(client->readNotifier, &QSocketNotifier::activated, q, [this, id] { readFrom(id); });
        client->writeNotifier = new QSocketNotifier(client->fd.get(), QSocketNotifier::Write, q);
        // An idle socket is nearly always writable, so this notifier would fire without pause;
        // flush() enables it only while output is waiting.
        client->writeNotifier->setEnabled(false);
        QObject::connect(
            client->writeNotifier, &QSocketNotifier::activated, q, [this, id] { onWritable(id); });
        client->helloTimer = new QTimer(q);
        client->helloTimer->setSingleShot(true);
        QObject::connect(client->helloTimer, &QTimer::timeout, q,
            [this, id] { closeClient(id, QStringLiteral("no HELLO in time")); });
        client->helloTimer->start(limits.helloTimeoutMs);
        logger.debug(
            QStringLiteral("IPC connection %1 from uid %2 pid %3").arg(id).arg(peer->uid).arg(peer->pid));
        clients.emplace(id, std::move(client));
    }
}

void ServerIPC::Private::readFrom(ClientId id)
{
    char buffer[READ_CHUNK];
    for (int i = 0; i < READS_PER_EVENT; ++i) {
        // Looked up in each round, because a slot run for the previous chunk may have closed this
        // client.
        Client* client = find(id);
        if (!client)
            return;
        const ssize_t n = ::recv(client->fd.get(), buffer, sizeof(buffer), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            closeClient(id, QStringLiteral("read failed: %1").arg(errnoText(errno)));
            return;
        }
        if (n == 0) {
            // The reader tells a clean end from a cut one: with header or body bytes of an
            // unfinished frame buffered, the peer stopped too early.
            closeClient(id,
                client->reader.midFrame() ? QStringLiteral("stream ended inside a frame")
                                          : QStringLiteral("closed by peer"));
            return;
        }
        const bool ok = client->reader.feed(buffer, n);
        // Frames completed before a fault are still handled; the fault then
        // closes the connection.
        while (true) {
            // handleFrame() can close the client through a bad HELLO, a failed write or a slot,
            // which also destroys the reader and its remaining frames.
            client = find(id);
            if (!client || !client->reader.hasFrame())
                break;
            handleFrame(id, client->reader.takeFrame());
        }
        client = find(id);
        if (!client)
            return;
        if (!ok) {
            closeClient(id, client->reader.errorString());
            return;
        }
        // A read that did not fill the buffer has most likely emptied the socket, so another
        // recv() would only return EAGAIN. Data arriving later triggers the notifier again.
        if (n < ssize_t(sizeof(buffer)))
            return;
    }
}

// The id must belong to an open client, which readFrom() has just checked. The frame is held by
// value, so its payload outlives the client if a slot closes the connection.
void ServerIPC::Private::handleFrame(ClientId id, Frame frame)
{
    Client* client = find(id);
    if (!client->helloDone) {
        // HELLO carries exactly one byte, the protocol version. Anything else as the first frame
        // ends the connection without a reply.
        if (frame.kind != REQ_HELLO || frame.payload.size() != 1) {
            closeClient(id, QStringLiteral("first frame is not HELLO"));
            return;
        }
        if (quint8(frame.payload.at(0)) != IPC_PROTOCOL_VERSION) {
            closeClient(
                id, QStringLiteral("unsupported protocol version %1").arg(quint8(frame.payload.at(0))));
            return;
        }
        client->helloDone = true;
        client->helloTimer->stop();
        // The answer is queued before clientConnected is emitted, so whatever a slot sends comes
        // after it. When queue() returns false the client has been destroyed and must not be
        // touched.
        if (!queue(client, encodeFrame(MSG_HELLO, QByteArray(1, char(IPC_PROTOCOL_VERSION)))))
            return;
        Q_EMIT q->clientConnected(id, uint(client->peer.uid));
        return;
    }
    Q_EMIT q->requestReceived(id, frame.kind, frame.payload);
}

// On false the client has been closed and the caller's pointer is dangling. True can still leave
// bytes pending, which onWritable() sends later.
bool ServerIPC::Private::flush(Client* client)
{
    while (client->pending() > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that could end the process.
        const ssize_t n = ::send(client->fd.get(), client->output.constData() + client->outputOffset,
            size_t(client->pending()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            closeClient(client->id, QStringLiteral("write failed: %1").arg(errnoText(errno)));
            return false;
        }
        client->outputOffset += int(n);
    }
    if (client->pending() == 0) {
        client->output.clear();
        client->outputOffset = 0;
    } else if (client->outputOffset > 64 * 1024 && client->outputOffset > client->output.size() / 2) {
        // Compacts only when more than half is written, so fewer bytes are moved than dropped.
        // With 300000 bytes and 200000 of them sent, the remaining 100000 move to the front; with
        // 100000 sent nothing moves.
        client->output.remove(0, client->outputOffset);
        client->outputOffset = 0;
    }
    client->writeNotifier->setEnabled(client->pending() > 0);
    return true;
}

void ServerIPC::Private::onWritable(ClientId id)
{
    if (Client* client = find(id))
        flush(client);
}

// Appending keeps frames whole and in order even when an earlier one is half written. As with
// flush(), false means the client no longer exists.
bool ServerIPC::Private::queue(Client* client, const QByteArray& frame)
{
    client->output.append(frame);
    if (!flush(client))
        return false;
    // Checked after writing what the socket takes, so a single large frame to
    // a reading client passes; a client that stopped reading fills up.
    if (client->pending() > limits.maxPendingOutput) {
        closeClient(client->id,
            QStringLiteral("client does not read its messages (%1 bytes pending)").arg(client->pending()));
        return false;
    }
    return true;
}

void ServerIPC::Private::closeClient(ClientId id, const QString& reason)
{
    const auto it = clients.find(id);
    if (it == clients.end())
        return;
    // Taken out of the map before any signal, so a slot that calls back finds the id unknown, and
    // closing it twice does nothing.
    std::unique_ptr<Client> client = std::move(it->second);
    clients.erase(it);
    logger.debug(
        QStringLiteral("IPC connection %1 of uid %2 closed: %3").arg(id).arg(client->peer.uid).arg(reason));
    // The notifiers may be the very objects whose signal is running now.
    client->readNotifier->setEnabled(false);
    // Both notifiers are switched off while the descriptor is still open, since they must not
    // watch a number the system may hand out again.
    client->writeNotifier->setEnabled(false);
    client->helloTimer->stop();
    client->readNotifier->deleteLater();
    client->writeNotifier->deleteLater();
    client->helloTimer->deleteLater();
    const bool announced = client->helloDone;
    client.reset(); // closes the socket
    // Emitted last, when peerUid() and peerPid() already return -1 for this id; a slot that needs
    // them must have stored them earlier.
    if (announced)
        Q_EMIT q->clientDisconnected(id);
}

ServerIPC::ServerIPC(QObject* parent)
    : ServerIPC(Limits(), parent)
{ }

ServerIPC::ServerIPC(const Limits& limits, QObject* parent)
    : QObject(parent)
    , d(new Private)
{
    d->q = this;
    d->limits = limits;
}

ServerIPC::~ServerIPC()
{
    // No signals to a half-destroyed object.
    blockSignals(true);
    close();
}

// Members are set only after every system call has succeeded, so a throw leaves the server not
// listening and the call can be repeated.
void ServerIPC::listen(const QString& path, mode_t mode)
{
    if (d->listenFd.valid())
        throw IpcError(QStringLiteral("IPC server already listening at %1").arg(d->path));
    const sockaddr_un address = unixAddress(path);

    struct stat st = {};
    // lstat() does not follow links, so a symbolic link at the path counts as not a socket and is
    // left alone.
    if (::lstat(address.sun_path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw IpcError(QStringLiteral("%1 exists and is not a socket").arg(path));
        if (::unlink(address.sun_path) != 0)
            throw IpcError(QStringLiteral("cannot remove stale socket %1: %2").arg(path, errnoText(errno)));
    }

    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        throw IpcError(QStringLiteral("cannot create IPC socket: %1").arg(errnoText(errno)));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        throw IpcError(QStringLiteral("cannot bind IPC socket %1: %2").arg(path, errnoText(errno)));
    // bind() creates the file with the umask applied, so the mode is set explicitly. This comes
    // before listen(), until which connection attempts are refused. The second lstat() reads the
    // identity kept for close().
    if (::chmod(address.sun_path, mode) != 0 || ::lstat(address.sun_path, &st) != 0) {
        // Saved first, because unlink() may overwrite errno.
        const int error = errno;
        ::unlink(address.sun_path);
        throw IpcError(QStringLiteral("cannot set mode of IPC socket %1: %2").arg(path, errnoText(error)));
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        const int error = errno;
        ::unlink(address.sun_path);
        throw IpcError(QStringLiteral("cannot listen on IPC socket %1: %2").arg(path, errnoText(error)));
    }
    d->socketDev = st.st_dev;
    d->socketIno = st.st_ino;
    d->path = path;
    d->listenFd = std::move(fd);
    d->listenNotifier = new QSocketNotifier(d->listenFd.get(), QSocketNotifier::Read, this);
    connect(d->listenNotifier, &QSocketNotifier::activated, this, [this] { d->acceptConnections(); });
}

// Does nothing when called again, as the destructor may do. The path is kept, but isListening()
// turns false and listen() may be called anew.
void ServerIPC::close()
{
    disconnectAll();
    if (d->listenNotifier) {
        d->listenNotifier->setEnabled(false);
        d->listenNotifier->deleteLater();
        d->listenNotifier = nullptr;
    }
    if (d->listenFd.valid()) {
        d->listenFd.reset();
        // Only remove the file if it is still ours: a successor may have
        // taken the path over.
        const QByteArray encoded = QFile::encodeName(d->path);
        struct stat st = {};
        if (::lstat(encoded.constData(), &st) == 0 && st.st_dev == d->socketDev && st.st_ino == d->socketIno)
            ::unlink(encoded.constData());
    }
}

bool ServerIPC::isListening() const
{
    return d->listenFd.valid();
}

QString ServerIPC::path() const
{
    return d->path;
}

// True means the frame was written or buffered, not that the peer has read it. False may also mean
// that this call closed the client, for a failed write or too much unread output.
bool ServerIPC::send(ClientId client, quint8 kind, const QByteArray& payload)
{
    Private::Client* c = d->find(client);
    if (!c || !c->helloDone)
        return false;
    // Tested here so that an oversized message gives a warning and false, while encodeFrame()
    // reports its own limit by throwing.
    if (payload.size() > IPC_MAX_PAYLOAD) {
        logger.warn(QStringLiteral("IPC message of %1 bytes not sent: too large").arg(payload.size()));
        return false;
    }
    return d->queue(c, encodeFrame(kind, payload));
}

int ServerIPC::sendToAll(quint8 kind, const QByteArray& payload)
{
    int reached = 0;
    // clients() returns a separate list, so a send that closes a client does not disturb the loop.
    for (ClientId id : clients())
        reached += send(id, kind, payload) ? 1 : 0;
    return reached;
}

void ServerIPC::disconnectClient(ClientId client)
{
    d->closeClient(client, QStringLiteral("closed by the service"));
}

void ServerIPC::disconnectAll()
{
    // The ids are copied first because closing erases map entries, and a slot may close further
    // clients; ids already gone are ignored. Connections without HELLO are included, unlike in
    // clients().
    std::vector<ClientId> ids;
    for (const auto& entry : d->clients)
        ids.push_back(entry.first);
    for (ClientId id : ids)
        disconnectClient(id);
}

QList<ServerIPC::ClientId> ServerIPC::clients() const
{
    QList<ClientId> result;
    for (const auto& entry : d->clients) {
        if (entry.second->helloDone)
            result.append(entry.first);
    }
    return result;
}

// Works before HELLO too. An unknown id gives uid_t(-1), which peerCredentials() does not accept
// as a peer's uid.
uid_t ServerIPC::peerUid(ClientId client) const
{
    const Private::Client* c = d->find(client);
    return c ? c->peer.uid : uid_t(-1);
}

pid_t ServerIPC::peerPid(ClientId client) const
{
    const Private::Client* c = d->find(client);
    return c ? c->peer.pid : pid_t(-1);
}

// Counts only clients past HELLO: with three connections, one of them still silent, this gives 2
// and connectionCount() 3.
int ServerIPC::clientCount() const
{
    return clients().size();
}

int ServerIPC::connectionCount() const
{
    return int(d->clients.size());
}

} // namespace agent
