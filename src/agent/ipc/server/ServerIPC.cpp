/*
 * Serves framed requests on a Unix stream socket from Qt socket notifiers, without blocking. A
 * pending connection becomes a Client in acceptConnections(); readFrom() feeds one chunk to its
 * FrameReader, and process() spends the uid's budgets before handleFrame() answers the HELLO or
 * emits requestReceived(). Answers go out through send(), queue() and flush(), and while some of
 * them are unsent the client is not read; onWritable() starts it again. Callbacks carry client
 * ids, not pointers, since a slot or an error may close a client in the middle of a call.
 * closeClient() is the one place where a client leaves the map.
 */
#include "ipc/server/ServerIPC.h"

#include "ipc/FrameReader.h"
#include "ipc/PeerCredentials.h"
#include "ipc/UnixSocket.h"
#include "ipc/server/ConnectionAdmission.h"
#include "ipc/server/TurnQueue.h"
#include "ipc/server/UidBudgets.h"
#include "ipc/session/MessageKinds.h"
#include "log/Logger.h"
#include "log/RateLimiter.h"
#include "utils/Clock.h"
#include "utils/Errors.h"

#include <QFile>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace agent {

namespace {

    // One read per readiness event: bounded so that one busy peer cannot
    // starve the others, and small enough that the frames it can hold stay few.
    constexpr int kReadChunk = 16 * 1024;
    // Connections beyond this many stay in the backlog and keep the listening socket readable, so
    // its notifier fires again after other events had their chance.
    constexpr int kAcceptsPerEvent = 64;
    // Frames this small are not charged to the input budget: every client
    // needs room for its tiny requests, and their total is bounded by the
    // connection caps.
    constexpr qsizetype kSmallInput = 4096;
    constexpr int kAcceptPauseMs = 1000;
    // Least time between two polls over the connections of all uids in dropGonePeers(); the poll
    // for a single uid is not held back by it.
    constexpr qint64 kFullDropIntervalMs = 250;

    // The values serve for differences alone: the age of an unfinished frame and the time since
    // the last full drop.
    qint64 nowMs()
    {
        return Clock::instance().monotonicMSecs();
    }

    // Default for preferred. The pid is ignored and is there to fit the signature.
    bool hasAccount(uid_t uid, pid_t)
    {
        return !accountName(uid).isEmpty();
    }

    ConnectionAdmission::Caps capsOf(const ServerIPC::Limits& limits)
    {
        return { limits.maxClients, limits.maxClientsPerUid, limits.reservedClients };
    }

    // Filled by position, so the order must follow the members of UidBudgets::Rates. Swapping two
    // of the int values would still compile.
    UidBudgets::Rates ratesOf(const ServerIPC::Limits& limits)
    {
        return { limits.requestsPerSecondPerUid, limits.requestBurstPerUid, limits.connectionsPerSecondPerUid,
            limits.connectionBurstPerUid, limits.inputBudget, limits.inputBudgetPerUid };
    }

} // namespace

struct ServerIPC::Private
{
    // One accepted connection. The map owns it, so a Client pointer holds until closeClient()
    // erases the entry. The notifiers and the timer are children of the server instead, and
    // closeClient() has to delete them itself.
    struct Client
    {
        ClientId id = 0;
        FileDescriptor fd;
        PeerCredentials peer;
        // Set by a HELLO of the right version. Until then send() refuses the client and clients()
        // leaves it out.
        bool helloDone = false;
        FrameReader reader;
        QByteArray output; // bytes not yet written, starting at outputOffset
        int outputOffset = 0;
        QSocketNotifier* readNotifier = nullptr;
        QSocketNotifier* writeNotifier = nullptr;
        QTimer* helloTimer = nullptr;
        qint64 frameStarted = -1; // when the unfinished frame began, ms
        // Must be kept in step with the budgets: it is handed to recharge() as the previous amount
        // and to disconnected() when the client closes.
        qint64 chargedInput = 0; // bytes counted in the budgets
        // Set when the uid had no token left. The socket is then left unread until
        // resumeThrottled() clears this and the waiting frames get another try.
        bool throttled = false;
        // Its uid's connection budget has paid for it (see process()).
        bool admitted = false;
        // A write failed: the peer takes nothing more, but what it sent
        // before it went (an agent's logout on its way out) is still handled.
        bool outputClosed = false;

        qint64 pending() const { return output.size() - outputOffset; }
    };

    ServerIPC* q = nullptr;
    Limits limits;
    QString path;
    FileDescriptor listenFd;
    // Device and inode of the socket file made by listen(); close() compares them before it
    // removes the file at that path.
    dev_t socketDev = 0;
    ino_t socketIno = 0;
    QSocketNotifier* listenNotifier = nullptr;
    // Holds connections from the moment of acceptance, those still waiting for HELLO included, in
    // ascending order of id.
    std::map<ClientId, std::unique_ptr<Client>> clients;
    ConnectionAdmission admission;
    UidBudgets budgets;
    TurnQueue turns;
    // Starts at 1 because serveUrgentFirst() uses 0 for the listening socket. Ids are not handed
    // out again, so a queued call for a closed client finds nothing rather than a newer client.
    ClientId nextId = 1;
    // One timer for all throttled clients; throttle() sets it to the shortest wait asked for.
    QTimer* resumeTimer = nullptr;
    QTimer* sweepTimer = nullptr;
    QTimer* acceptTimer = nullptr;
    bool acceptPauseLogged = false;
    // Starts one interval in the past, so the first full drop is not held back: at clock 0 the
    // difference is 0 - (-250) = 250, which is not below 250.
    qint64 lastFullDropMs = -kFullDropIntervalMs;
    bool urgent = false;
    std::function<bool(uid_t, pid_t)> preferred = hasAccount;
    // Refusals come as fast as a local user can connect: a few lines a
    // second for each uid.
    RateLimiter refusals { 3 };

    // Shared by the servers of the process without a lock, so servers that use it must run in one
    // thread. The pointers are not owning; the destructor takes its own out through
    // setUrgent(false).
    static std::vector<Private*>& urgentServers()
    {
        static std::vector<Private*> all;
        return all;
    }

    // Null once the client is closed. Look the id up again after anything that may emit a signal
    // or close a client, instead of keeping the old pointer.
    Client* find(ClientId id) const
    {
        const auto it = clients.find(id);
        return it == clients.end() ? nullptr : it->second.get();
    }
    int reserved() const { return admission.caps().reserved(); }

    void fitToDescriptorLimit();
    void acceptConnections();
    bool admit(const PeerCredentials& peer);
    // Closes the connections (of uid, or all) whose peer has gone and that
    // leave nothing to handle; how many.
    int dropGonePeers(std::optional<uid_t> uid);
    void serveUrgentFirst();
    void readFrom(ClientId id);
    void process(ClientId id);
    void scheduleWork(ClientId id);
    void runWork();
    // Not read until resumeThrottled(), in about a token's time at perSecond.
    void throttle(Client* client, int perSecond);
    void resumeThrottled();
    void sweep();
    void updateReading(Client* client);
    bool chargeInput(Client* client);
    void handleFrame(ClientId id, Frame frame);
    // Writes what the socket takes now; false when the peer takes no more.
    bool flush(Client* client);
    void onWritable(ClientId id);
    bool queue(Client* client, const QByteArray& frame);
    void closeClient(ClientId id, const QString& reason);
};

// Compares the caps with the soft limit on open files, and leaves them alone when that limit is
// unknown or infinite. The lowered values replace those in limits, so limits() reports them and a
// later listen() starts from them.
void ServerIPC::Private::fitToDescriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return;
    const ConnectionAdmission::Caps fitted
        = ConnectionAdmission::fittedToOpenFiles(capsOf(limits), limit.rlim_cur);
    if (fitted.maxClients == limits.maxClients)
        return;
    const int before = limits.maxClients;
    limits.maxClients = fitted.maxClients;
    limits.maxClientsPerUid = fitted.maxClientsPerUid;
    limits.reservedClients = fitted.reservedClients;
    admission = ConnectionAdmission(fitted);
    logger.warn(QStringLiteral("IPC connections at %1 capped at %2 (not %3) to fit the open-files limit %4, "
                               "%5 per uid")
                    .arg(path)
                    .arg(limits.maxClients)
                    .arg(before)
                    .arg(quint64(limit.rlim_cur))
                    .arg(limits.maxClientsPerUid));
}

// A poll with zero timeout asks for POLLRDHUP, which shows that the peer closed its end without
// taking any bytes from the stream.
int ServerIPC::Private::dropGonePeers(std::optional<uid_t> uid)
{
    // Every connection, looked at without reading: at most a few times a
    // second, so that refused connections cannot make the service poll them
    // all for each.
    if (!uid) {
        const qint64 now = nowMs();
        if (now - lastFullDropMs < kFullDropIntervalMs)
            return 0;
        lastFullDropMs = now;
    }
    // Two lists with matching indexes, filled before the loop below closes anything: closeClient()
    // erases from the map, which must not happen while it is being walked.
    std::vector<pollfd> fds;
    std::vector<ClientId> ids;
    for (const auto& entry : clients) {
        if (uid && entry.second->peer.uid != *uid)
            continue;
        fds.push_back({ entry.second->fd.get(), POLLRDHUP, 0 });
        ids.push_back(entry.first);
    }
    if (fds.empty() || ::poll(fds.data(), nfds_t(fds.size()), 0) <= 0)
        return 0;
    int dropped = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0)
            continue;
        // Closing an earlier entry emits clientDisconnected(), and a slot may have closed this
        // client too.
        Client* client = find(ids[i]);
        if (!client)
            continue;
        // What a session sent before it went is still handled (an agent's
        // logout on its way out); a connection that never finished its
        // opening has nothing that counts.
        int unread = 0;
        // When FIONREAD fails, the connection is kept as if bytes were waiting. A departed session
        // with 12 unread bytes stays for readFrom() to handle; one with none, and nothing in its
        // reader, is closed here.
        if (client->helloDone
            && (client->reader.hasFrame() || client->reader.midFrame()
                || ::ioctl(client->fd.get(), FIONREAD, &unread) != 0 || unread > 0))
            continue;
        closeClient(ids[i], QStringLiteral("closed by peer before it was served"));
        ++dropped;
    }
    return dropped;
}

// Decides on a place before any Client exists. Both drops must come before the counts are taken,
// since the places they free are to count for this peer.
bool ServerIPC::Private::admit(const PeerCredentials& peer)
{
    const QString key = QStringLiteral("uid %1").arg(peer.uid);
    // Clients that gave up while the service could not serve them (stopped,
    // busy) still hold their places until read: they must not fill the caps.
    if (admission.crowded(int(clients.size())))
        dropGonePeers(std::nullopt);
    if (admission.uidFull(budgets.connections(peer.uid)))
        dropGonePeers(peer.uid);
    const int total = int(clients.size());
    // The preference is passed as a callable, so that decide() can do without the account lookup
    // where its answer would change nothing.
    switch (admission.decide(
        total, budgets.connections(peer.uid), [&] { return preferred(peer.uid, peer.pid); })) {
    case ConnectionAdmission::Verdict::Admitted:
        return true;
    case ConnectionAdmission::Verdict::AllPlacesTaken:
        refusals.warn(key,
            QStringLiteral("IPC connection of uid %1 refused: %2 connections open").arg(peer.uid).arg(total));
        return false;
    case ConnectionAdmission::Verdict::UidAtItsCap:
        refusals.warn(key,
            QStringLiteral("IPC connection of uid %1 refused: %2 connections of that uid open")
                .arg(peer.uid)
                .arg(limits.maxClientsPerUid));
        return false;
    case ConnectionAdmission::Verdict::PlacesKept:
        refusals.warn(key,
            QStringLiteral("IPC connection of uid %1 refused: the last %2 places are kept for other users")
                .arg(peer.uid)
                .arg(reserved()));
        return false;
    }
    // Reached only by a value outside the four verdicts; such a connection is refused.
    return false;
}

// Runs from the listen notifier, from acceptTimer after a pause, and from serveUrgentFirst() of
// another server.
void ServerIPC::Private::acceptConnections()
{
    serveUrgentFirst();
    // The descriptor is checked on each pass because a slot of connectionRefused() may call
    // close().
    for (int i = 0; i < kAcceptsPerEvent && listenFd.valid(); ++i) {
        // The flags apply at creation: the socket cannot block the event loop, and it is not
        // passed on to a program started in between.
        FileDescriptor fd(::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd.valid()) {
            // ECONNABORTED concerns one connection that vanished while it waited; the others
            // behind it can still be taken.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays in the backlog: accepting again at once
                // would fail again at once, a busy loop. Pause, say so once.
                if (!acceptPauseLogged)
                    logger.warn(
                        QStringLiteral("IPC accept failed: %1; accepting paused for a second at a time "
                                       "until it succeeds")
                            .arg(errnoText(errno)));
                acceptPauseLogged = true;
                // The waiting connection keeps the socket readable, so the notifier has to be off
                // during the pause. The handler of acceptTimer enables it and tries again.
                listenNotifier->setEnabled(false);
                acceptTimer->start(kAcceptPauseMs);
                return;
            }
            // EAGAIN is the normal end of the loop: the backlog is empty.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                logger.warn(QStringLiteral("IPC accept failed: %1").arg(errnoText(errno)));
            return;
        }
        if (acceptPauseLogged) {
            logger.info(QStringLiteral("IPC accept works again"));
            acceptPauseLogged = false;
        }
        const std::optional<PeerCredentials> peer = peerCredentials(fd.get());
        if (!peer) {
            logger.warn(QStringLiteral("IPC connection without peer credentials closed"));
            continue;
        }
        // A refused peer gets no Client and is not counted in the budgets. Its socket closes when
        // fd goes out of scope, after the signal has been emitted.
        if (!admit(*peer)) {
            Q_EMIT q->connectionRefused(uint(peer->uid));
            continue;
        }

        auto client = std::make_unique<Client>();
        const ClientId id = nextId++;
        client->id = id;
        client->peer = *peer;
        client->fd = std::move(fd);
        client->readNotifier = new QSocketNotifier(client->fd.get(), QSocketNotifier::Read, q);
        // The id is captured rather than the pointer, so an activation that arrives after the
        // close finds no client and does nothing.
        QObject::connect(client->readNotifier, &QSocketNotifier::activated, q, [this, id] { readFrom(id); });
        client->writeNotifier = new QSocketNotifier(client->fd.get(), QSocketNotifier::Write, q);
        // A socket with room in its buffer counts as writable, so this notifier would fire without
        // pause. flush() enables it while output is left over.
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
        // The uid's budget is the one it had: connecting again earns nothing.
        budgets.connected(peer->uid);
        clients.emplace(id, std::move(client));
        // sweep() stops the timer when there is nothing left to watch, so a new client has to
        // start it again.
        if (!sweepTimer->isActive())
            sweepTimer->start();
    }
}

// Lets an ordinary server handle what is ready on the urgent ones before its own next step. An
// urgent server returns at once, which also ends the recursion: acceptConnections() and
// readFrom(), called below on the urgent server, begin with this same call.
void ServerIPC::Private::serveUrgentFirst()
{
    if (urgent)
        return;
    for (Private* other : urgentServers()) {
        std::vector<pollfd> fds;
        std::vector<ClientId> ids;
        if (other->listenFd.valid() && other->listenNotifier && other->listenNotifier->isEnabled()) {
            fds.push_back({ other->listenFd.get(), POLLIN, 0 });
            // 0 is no client id and marks the listening socket in the second loop.
            ids.push_back(0);
        }
        for (const auto& entry : other->clients) {
            // A disabled notifier means that the client is throttled, has frames waiting or has
            // unsent replies; being urgent does not lift those rules.
            if (entry.second->readNotifier->isEnabled()) {
                fds.push_back({ entry.second->fd.get(), POLLIN, 0 });
                ids.push_back(entry.first);
            }
        }
        if (fds.empty() || ::poll(fds.data(), nfds_t(fds.size()), 0) <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            // Hang-ups and errors count as well as data: readFrom() then sees the end of the
            // stream and closes the client.
            if (fds[i].revents == 0)
                continue;
            if (ids[i] == 0)
                other->acceptConnections();
            else
                other->readFrom(ids[i]);
        }
    }
}

// Does at most one successful recv() per call. Bytes beyond the chunk stay in the kernel, where
// they keep the socket readable for the next event.
void ServerIPC::Private::readFrom(ClientId id)
{
    serveUrgentFirst();
    // Looked up after the urgent work, whose slots may have closed this client or queued output
    // for it. The conditions repeat those of updateReading() because serveUrgentFirst() can also
    // lead here with a state that changed since its poll.
    Client* client = find(id);
    if (!client || client->reader.hasFrame() || client->pending() > 0 || client->throttled)
        return;
    char buffer[kReadChunk];
    ssize_t n;
    do {
        n = ::recv(client->fd.get(), buffer, sizeof(buffer), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            closeClient(id, QStringLiteral("read failed: %1").arg(errnoText(errno)));
        return;
    }
    if (n == 0) {
        closeClient(id,
            client->reader.midFrame() ? QStringLiteral("stream ended inside a frame")
                                      : QStringLiteral("closed by peer"));
        return;
    }
    client->reader.feed(buffer, n);
    // The start time is kept for as long as the reader stays inside a frame, so a peer that sends
    // a byte now and then cannot push its deadline out.
    if (!client->reader.midFrame())
        client->frameStarted = -1;
    else if (client->frameStarted < 0)
        client->frameStarted = nowMs();
    // Charged before the frames are handled, so the budget sees the buffer at its fullest. On
    // false the client is already closed and the pointer is dead.
    if (!chargeInput(client))
        return;
    process(id);
}

// Replaces the client's old charge with its present buffer size. 4096 buffered bytes cost nothing,
// 4097 are charged in full. Returns false after closing the client, so callers must return without
// touching it.
bool ServerIPC::Private::chargeInput(Client* client)
{
    const qint64 now = client->reader.bufferedBytes();
    const qint64 charged = now > kSmallInput ? now : 0;
    const bool withinBudget = budgets.recharge(client->peer.uid, client->chargedInput, charged);
    // Stored before the verdict is acted on, because closeClient() passes this amount back to the
    // budgets.
    client->chargedInput = charged;
    if (!withinBudget) {
        closeClient(client->id,
            QStringLiteral("its frame of %1 bytes would pass the memory budget")
                .arg(client->reader.pendingLength()));
        return false;
    }
    return true;
}

// Gives one connection its turn, called by readFrom() for new bytes and by runWork() for frames
// left from before. Whatever stops the loop leaves the remaining frames in the reader, and
// updateReading() at the end keeps the socket unread until they are dealt with.
void ServerIPC::Private::process(ClientId id)
{
    Client* client = find(id);
    if (!client)
        return;
    turns.begin(id);
    for (int handled = 0; client->reader.hasFrame(); ++handled) {
        // Replies still unsent: the peer reads slower than it asks.
        if (client->pending() > 0)
            break;
        // With framesPerTurn at 16 and 20 frames waiting, 16 are handled now; the check then stops
        // before the 17th, and the last 4 wait for the next turn.
        if (handled == limits.framesPerTurn) {
            scheduleWork(id);
            break;
        }
        // A new connection's HELLO waits for the uid's connection budget
        // (it is not read meanwhile, and its deadline runs): a reconnect
        // loop is slowed to that rate without spinning on refusals.
        if (!client->admitted) {
            if (!budgets.takeConnection(client->peer.uid)) {
                throttle(client, limits.connectionsPerSecondPerUid);
                break;
            }
            // Remembered so that a HELLO which then fails to get a request token does not pay for
            // its connection a second time when it is retried.
            client->admitted = true;
        }
        // The token is taken before the frame leaves the reader, so a throttled frame is still
        // there when the client resumes.
        if (!budgets.takeRequest(client->peer.uid)) {
            throttle(client, limits.requestsPerSecondPerUid);
            break;
        }
        handleFrame(id, client->reader.takeFrame());
        // handleFrame() may close the client itself, and its signals run slots that may do so.
        client = find(id);
        if (!client)
            return;
    }
    // Frames completed before a fault are still handled; the fault then
    // closes the connection.
    if (client->reader.hasError() && !client->reader.hasFrame()) {
        closeClient(id, client->reader.errorString());
        return;
    }
    // Charged again because frames have left the reader since readFrom(); this gives their bytes
    // back to the budgets.
    if (!chargeInput(client))
        return;
    updateReading(client);
}

// Reading goes on only with no complete frame waiting, no unsent output, no throttling and no
// reader error. Otherwise bytes pile up in the kernel's buffer, which in time holds back the
// sender. Call this after a change to any of the four, or the client may stay unread.
void ServerIPC::Private::updateReading(Client* client)
{
    const bool read = !client->reader.hasFrame() && client->pending() == 0 && !client->throttled
        && !client->reader.hasError();
    if (client->readNotifier->isEnabled() != read)
        client->readNotifier->setEnabled(read);
}

void ServerIPC::Private::scheduleWork(ClientId id)
{
    if (!find(id) || !turns.add(id))
        return;
    // Queued rather than called directly, so control returns to the event loop and other sockets
    // get served before this client's next turn.
    QMetaObject::invokeMethod(
        q, [this] { runWork(); }, Qt::QueuedConnection);
}

void ServerIPC::Private::runWork()
{
    // One turn for each connection waiting now; those still busy queue again
    // behind the sockets that became readable meanwhile.
    for (ClientId id : turns.takeRun()) {
        serveUrgentFirst();
        process(id);
    }
}

// Sets the flag and the timer; process() then switches reading off through updateReading(). The
// timer is shortened but not lengthened: with 100 ms remaining, a wait of 10 ms restarts it at 10,
// while the reverse leaves it running.
void ServerIPC::Private::throttle(Client* client, int perSecond)
{
    client->throttled = true;
    const int interval = UidBudgets::retryIntervalMs(perSecond);
    if (!resumeTimer->isActive() || resumeTimer->remainingTime() > interval)
        resumeTimer->start(interval);
}

// Resumes all throttled clients, whichever budget held them back. One whose uid still has no token
// is throttled again by process(). Reading stays off until that turn has gone through the frames
// already buffered.
void ServerIPC::Private::resumeThrottled()
{
    std::vector<ClientId> ids;
    for (const auto& entry : clients) {
        if (entry.second->throttled)
            ids.push_back(entry.first);
    }
    for (ClientId id : ids) {
        if (Client* client = find(id)) {
            client->throttled = false;
            scheduleWork(id);
        }
    }
}

// Closes clients whose frame has been open too long and lets the budgets drop idle entries. A late
// frame is noticed at the next tick, so up to about one interval after its deadline.
void ServerIPC::Private::sweep()
{
    const qint64 now = nowMs();
    std::vector<ClientId> late;
    for (const auto& entry : clients) {
        if (entry.second->frameStarted >= 0 && now - entry.second->frameStarted > limits.frameDeadlineMs)
            late.push_back(entry.first);
    }
    // Closed in a second pass, since closeClient() erases from the map walked above.
    for (ClientId id : late)
        closeClient(id, QStringLiteral("frame not finished in time"));
    budgets.forgetIdle();
    // Budgets outlive connections, so the timer runs on after the last client until their entries
    // are gone too.
    if (clients.empty() && budgets.empty())
        sweepTimer->stop();
}

// The client must exist: process() has just looked it up, and there is no null check here. The
// frame is held by value, so its payload stays valid while a slot closes the client.
void ServerIPC::Private::handleFrame(ClientId id, Frame frame)
{
    Client* client = find(id);
    if (!client->helloDone) {
        if (frame.kind != REQ_HELLO || frame.payload.size() != 1) {
            closeClient(id, QStringLiteral("first frame is not HELLO"));
            return;
        }
        // The cast matters where char is signed: a byte of 200 would otherwise compare as -56.
        if (quint8(frame.payload.at(0)) != kIpcProtocolVersion) {
            closeClient(
                id, QStringLiteral("unsupported protocol version %1").arg(quint8(frame.payload.at(0))));
            return;
        }
        client->helloDone = true;
        client->helloTimer->stop();
        if (!queue(client, encodeFrame(MSG_HELLO, QByteArray(1, char(kIpcProtocolVersion))))) {
            // Gone before its opening ended: nothing of it is announced.
            closeClient(id, QStringLiteral("write failed during the opening"));
            return;
        }
        // Emitted after the HELLO reply was queued, so whatever a slot sends from here follows
        // that reply in the stream.
        Q_EMIT q->clientConnected(id, uint(client->peer.uid));
        return;
    }
    Q_EMIT q->requestReceived(id, frame.kind, frame.payload);
}

// Does not close the client, even on failure, so the pointer stays good for the caller. What the
// socket does not take now is left to the write notifier.
bool ServerIPC::Private::flush(Client* client)
{
    while (client->pending() > 0) {
        // MSG_NOSIGNAL turns a write to a departed peer into an error code; without it SIGPIPE
        // would by default end the process.
        const ssize_t n = ::send(client->fd.get(), client->output.constData() + client->outputOffset,
            size_t(client->pending()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            // Reading goes on until the end of its stream, which closes it.
            logger.debug(QStringLiteral("IPC connection %1 of uid %2 takes no more: write failed: %3")
                             .arg(client->id)
                             .arg(client->peer.uid)
                             .arg(errnoText(errno)));
            client->outputClosed = true;
            // The output has to be emptied before updateReading(), which would otherwise see
            // pending bytes and keep the socket unread, so the end of the stream would go
            // unnoticed.
            client->output = QByteArray();
            client->outputOffset = 0;
            client->writeNotifier->setEnabled(false);
            updateReading(client);
            return false;
        }
        client->outputOffset += int(n);
    }
    if (client->pending() == 0) {
        client->output = QByteArray();
        client->outputOffset = 0;
    } else if (client->outputOffset > 64 * 1024 && client->outputOffset > client->output.size() / 2) {
        // Written bytes are cut off only when they are many and make up more than half, since each
        // cut moves the rest. With 200 KiB queued, 70 KiB written stay in place; at 110 KiB they
        // are removed and 90 KiB remain at offset 0.
        client->output.remove(0, client->outputOffset);
        client->outputOffset = 0;
    }
    client->writeNotifier->setEnabled(client->pending() > 0);
    return true;
}

void ServerIPC::Private::onWritable(ClientId id)
{
    Client* client = find(id);
    if (!client || !flush(client))
        return;
    // Everything answered: its next requests may be read.
    if (client->pending() == 0) {
        // Frames already in the reader cause no socket event, so they need a scheduled turn;
        // turning reading on would not bring them up.
        if (client->reader.hasFrame())
            scheduleWork(id);
        else
            updateReading(client);
    }
}

// On false the caller must not use the client again without a lookup: it may have been closed for
// its backlog, or still be there with its output closed after a failed write.
bool ServerIPC::Private::queue(Client* client, const QByteArray& frame)
{
    if (client->outputClosed)
        return false;
    // Measured before the new frame is added. With nothing waiting, a 200 KiB frame is accepted
    // whatever part of it stays unsent; with 10 KiB waiting and 70 KiB left after the write, a cap
    // of 64 KiB closes the client.
    const qint64 waiting = client->pending();
    client->output.append(frame);
    if (!flush(client))
        return false;
    // Checked after writing what the socket takes, so a single large frame to
    // a reading client passes; one that stopped reading fills up and goes.
    if (waiting > 0 && client->pending() > limits.maxPendingOutput) {
        closeClient(client->id,
            QStringLiteral("client does not read its messages (%1 bytes pending)").arg(client->pending()));
        return false;
    }
    // Turns reading off when part of the output is left, so a peer that does not take its replies
    // cannot add requests.
    updateReading(client);
    return true;
}

// Callers holding a Client pointer must drop it after this call. An unknown id is ignored, so
// closing twice does no harm.
void ServerIPC::Private::closeClient(ClientId id, const QString& reason)
{
    const auto it = clients.find(id);
    if (it == clients.end())
        return;
    // Taken out of the map before anything else, so that a nested call from a slot no longer finds
    // this id.
    std::unique_ptr<Client> client = std::move(it->second);
    clients.erase(it);
    budgets.disconnected(client->peer.uid, client->chargedInput);
    turns.begin(id);
    logger.debug(
        QStringLiteral("IPC connection %1 of uid %2 closed: %3").arg(id).arg(client->peer.uid).arg(reason));
    // The notifiers may be the very objects whose signal is running now.
    client->readNotifier->setEnabled(false);
    // Both notifiers must be off before the socket closes, or they would watch a descriptor number
    // that the next accept may reuse.
    client->writeNotifier->setEnabled(false);
    client->helloTimer->stop();
    client->readNotifier->deleteLater();
    client->writeNotifier->deleteLater();
    client->helloTimer->deleteLater();
    // Copied because the client is gone by the time the signal is emitted. The signal comes last,
    // when map and budgets are already up to date for slots that call back into the server.
    const bool announced = client->helloDone;
    client.reset(); // closes the socket
    if (announced)
        Q_EMIT q->clientDisconnected(id);
}

ServerIPC::ServerIPC(QObject* parent)
    : ServerIPC(Limits(), parent)
{ }

// Sets up the rules and timers; no socket exists until listen().
ServerIPC::ServerIPC(const Limits& limits, QObject* parent)
    : QObject(parent)
    , m_d(new Private)
{
    m_d->q = this;
    m_d->limits = limits;
    m_d->admission = ConnectionAdmission(capsOf(limits));
    m_d->budgets = UidBudgets(ratesOf(limits));
    m_d->resumeTimer = new QTimer(this);
    m_d->resumeTimer->setSingleShot(true);
    connect(m_d->resumeTimer, &QTimer::timeout, this, [this] { m_d->resumeThrottled(); });
    m_d->sweepTimer = new QTimer(this);
    // A quarter of the deadline, held between 100 and 1000 ms: a deadline of 5000 gives 1250 and
    // so 1000, one of 2000 gives 500, one of 200 gives 50 and so 100.
    m_d->sweepTimer->setInterval(std::max(100, std::min(1000, limits.frameDeadlineMs / 4)));
    connect(m_d->sweepTimer, &QTimer::timeout, this, [this] { m_d->sweep(); });
    m_d->acceptTimer = new QTimer(this);
    m_d->acceptTimer->setSingleShot(true);
    connect(m_d->acceptTimer, &QTimer::timeout, this, [this] {
        // close() clears the notifier without stopping this timer, so it may be null here.
        // acceptConnections() then accepts nothing, as the listening descriptor is invalid.
        if (m_d->listenNotifier)
            m_d->listenNotifier->setEnabled(true);
        m_d->acceptConnections();
    });
}

ServerIPC::~ServerIPC()
{
    // No signals to a half-destroyed object.
    blockSignals(true);
    // Takes the pointer out of the shared list before m_d is destroyed; other servers would
    // otherwise follow it.
    setUrgent(false);
    close();
}

void ServerIPC::setUrgent(bool urgent)
{
    auto& all = Private::urgentServers();
    // Removed first in either case, so repeated calls with true leave a single entry.
    all.erase(std::remove(all.begin(), all.end(), m_d.get()), all.end());
    m_d->urgent = urgent;
    if (urgent)
        all.push_back(m_d.get());
}

void ServerIPC::setPreferredPeer(std::function<bool(uid_t, pid_t)> preferred)
{
    // An empty function restores the default, so preferred can be called without a check.
    m_d->preferred = preferred ? std::move(preferred) : hasAccount;
}

ServerIPC::Limits ServerIPC::limits() const
{
    return m_d->limits;
}

// Members describing the socket are set after the last step that throws here, so a failed call
// leaves the server not listening; the local descriptor closes itself.
void ServerIPC::listen(const QString& path, mode_t mode)
{
    if (m_d->listenFd.valid())
        throw IpcError(QStringLiteral("IPC server already listening at %1").arg(m_d->path));
    const sockaddr_un address = unixAddress(path);

    struct stat st = {};
    // lstat() looks at the path itself, so a symbolic link is refused as not a socket instead of
    // being followed.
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
    // The mode is set between bind() and listen(): until listen() the kernel refuses connections,
    // so nobody gets in under the mode that the umask gave. The second lstat() records which file
    // is ours.
    if (::chmod(address.sun_path, mode) != 0 || ::lstat(address.sun_path, &st) != 0) {
        // Saved because unlink() may overwrite errno.
        const int error = errno;
        ::unlink(address.sun_path);
        throw IpcError(QStringLiteral("cannot set mode of IPC socket %1: %2").arg(path, errnoText(error)));
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        const int error = errno;
        ::unlink(address.sun_path);
        throw IpcError(QStringLiteral("cannot listen on IPC socket %1: %2").arg(path, errnoText(error)));
    }
    m_d->socketDev = st.st_dev;
    m_d->socketIno = st.st_ino;
    m_d->path = path;
    // Done before the notifier exists, so the first connection already meets the lowered caps.
    m_d->fitToDescriptorLimit();
    m_d->listenFd = std::move(fd);
    m_d->listenNotifier = new QSocketNotifier(m_d->listenFd.get(), QSocketNotifier::Read, this);
    connect(m_d->listenNotifier, &QSocketNotifier::activated, this, [this] { m_d->acceptConnections(); });
}

// Clients go first, then the notifier, then the descriptor it watches. A second call finds nothing
// left to do, and listen() may follow.
void ServerIPC::close()
{
    disconnectAll();
    if (m_d->listenNotifier) {
        m_d->listenNotifier->setEnabled(false);
        m_d->listenNotifier->deleteLater();
        m_d->listenNotifier = nullptr;
    }
    if (m_d->listenFd.valid()) {
        m_d->listenFd.reset();
        // Only remove the file if it is still ours: a successor may have
        // taken the path over.
        const QByteArray encoded = QFile::encodeName(m_d->path);
        struct stat st = {};
        if (::lstat(encoded.constData(), &st) == 0 && st.st_dev == m_d->socketDev
            && st.st_ino == m_d->socketIno)
            ::unlink(encoded.constData());
    }
}

bool ServerIPC::isListening() const
{
    return m_d->listenFd.valid();
}

QString ServerIPC::path() const
{
    // Keeps the last path after close(); isListening() tells whether it is in use.
    return m_d->path;
}

// Also false when an earlier write to this client failed; it then stays connected until the end of
// its stream is read. A payload over the maximum leaves the connection as it was.
bool ServerIPC::send(ClientId client, quint8 kind, const QByteArray& payload)
{
    Private::Client* c = m_d->find(client);
    if (!c || !c->helloDone)
        return false;
    if (payload.size() > kIpcMaxPayload) {
        logger.warn(QStringLiteral("IPC message of %1 bytes not sent: too large").arg(payload.size()));
        return false;
    }
    return m_d->queue(c, encodeFrame(kind, payload));
}

void ServerIPC::disconnectClient(ClientId client)
{
    m_d->closeClient(client, QStringLiteral("closed by the service"));
}

void ServerIPC::disconnectAll()
{
    // Ids are copied first because each close erases from the map, and a slot may close further
    // clients; those are skipped.
    std::vector<ClientId> ids;
    for (const auto& entry : m_d->clients)
        ids.push_back(entry.first);
    for (ClientId id : ids)
        disconnectClient(id);
}

QList<ServerIPC::ClientId> ServerIPC::clients() const
{
    QList<ClientId> result;
    for (const auto& entry : m_d->clients) {
        if (entry.second->helloDone)
            result.append(entry.first);
    }
    return result;
}

uid_t ServerIPC::peerUid(ClientId client) const
{
    const Private::Client* c = m_d->find(client);
    // uid_t is unsigned, so -1 becomes its largest value; compare with uid_t(-1), not with a
    // negative number.
    return c ? c->peer.uid : uid_t(-1);
}

pid_t ServerIPC::peerPid(ClientId client) const
{
    const Private::Client* c = m_d->find(client);
    return c ? c->peer.pid : pid_t(-1);
}

QList<gid_t> ServerIPC::peerGroups(ClientId client) const
{
    const Private::Client* c = m_d->find(client);
    if (!c)
        return {};
    const std::optional<QList<gid_t>> supplementary = peerSupplementaryGroups(c->fd.get());
    if (!supplementary)
        return {};
    // The primary gid comes first, so a successful answer has at least one entry. An empty list
    // therefore means that the groups are unknown, not that the peer has none.
    return QList<gid_t> { c->peer.gid } + *supplementary;
}

int ServerIPC::connectionCount() const
{
    return int(m_d->clients.size());
}

} // namespace agent
