#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <sys/types.h>

namespace agent {

// The service's end of the IPC link: a listening Unix stream socket served
// from the Qt event loop of the thread that owns the object. Each connection
// is bound to its peer's uid (SO_PEERCRED) at accept time and must open with
// a valid HELLO within the deadline. A malformed or oversized frame, a frame
// left unfinished past its deadline, or a client whose unsent output passes
// the cap, closes only that connection. Connections beyond the overall or
// per-uid cap are closed at once.
//
// Every local user may connect, so no peer gets more than its share: a
// connection is served at most framesPerTurn frames per turn of the event
// loop, is not read while replies to it wait to be written, and each uid's
// requests are metered by a token bucket (a uid out of tokens is simply not
// read until it has some again) that outlives its connections; so are its new
// connections (the HELLO of one past that budget waits for it). Partly received frames of all connections
// share one memory budget and those of one uid a part of it. The last
// reservedClients places are kept for preferred peers (by default, uids that
// have an account: a range of subordinate uids has none) that hold at most
// one connection yet. The caps are lowered to fit RLIMIT_NOFILE, and at the
// descriptor limit accepting pauses for a second.
//
// The rules are plain code of their own: who gets a place
// (ConnectionAdmission), what each uid may still spend (UidBudgets) and whose
// turn it is (TurnQueue). This class keeps the sockets: accept, read, write
// and the HELLO opening.
//
// Signals are emitted synchronously from the socket handlers; a slot may call
// send() or disconnectClient() for any client, but must not delete the server
// (use deleteLater()).
class ServerIPC : public QObject
{
    Q_OBJECT

public:
    using ClientId = quint64;

    struct Limits
    {
        int maxClients = 4096;
        int maxClientsPerUid = 64;
        int helloTimeoutMs = 2000;
        // Output queued for one client beyond this (after writing what its
        // socket takes) closes that client. Replies are small; a single
        // larger frame is still taken when nothing else waits for the client.
        qint64 maxPendingOutput = 64 * 1024;
        // A frame whose first byte came this long ago and that is still
        // incomplete closes its connection.
        int frameDeadlineMs = 5000;
        // Frames handled for one connection before the others get their turn.
        int framesPerTurn = 16;
        // Token bucket per uid: frames per second, and the burst allowed.
        int requestsPerSecondPerUid = 100;
        int requestBurstPerUid = 200;
        // Token bucket per uid for new connections. Both buckets belong to
        // the uid, not to its connections: closing and connecting again
        // gets no fresh budget. Root's connections are not metered.
        int connectionsPerSecondPerUid = 10;
        int connectionBurstPerUid = 64;
        // Bytes of unfinished and unhandled frames, all connections / one uid.
        qint64 inputBudget = 16 * 1024 * 1024;
        qint64 inputBudgetPerUid = 2 * 1024 * 1024;
        // Places kept for preferred peers; -1: a quarter of maxClients.
        int reservedClients = -1;
    };

    explicit ServerIPC(QObject* parent = nullptr);
    ServerIPC(const Limits& limits, QObject* parent = nullptr);
    ~ServerIPC() override;

    // Binds and listens at path, replacing a file left there (the caller holds
    // the lock that makes that safe), then chmods the socket to mode.
    // Throws IpcError.
    void listen(const QString& path, mode_t mode);
    // Closes every connection and removes the socket file.
    void close();

    // An urgent server (the admins' control socket) is served first: an
    // ordinary server of the same thread looks for work of the urgent ones
    // before each piece of its own.
    void setUrgent(bool urgent);
    // Which peers may take the reserved places (see the class comment).
    void setPreferredPeer(std::function<bool(uid_t uid, pid_t pid)> preferred);
    // The limits in force (lowered to the descriptor limit by listen()).
    Limits limits() const;

    bool isListening() const;
    QString path() const;

    // Queues one frame for a client that has completed HELLO and starts
    // writing it without blocking; false when the client is unknown, the
    // payload is too large, or the client was closed because its queued
    // output passed the cap (clientDisconnected has then been emitted).
    bool send(ClientId client, quint8 kind, const QByteArray& payload = {});
    void disconnectClient(ClientId client);
    // Closes every connection but keeps listening.
    void disconnectAll();

    // Clients that have completed HELLO.
    QList<ClientId> clients() const;
    // The peer's uid and pid recorded at accept; -1 for an unknown client.
    uid_t peerUid(ClientId client) const;
    pid_t peerPid(ClientId client) const;
    // The peer's groups as the kernel recorded them at connect time: its gid
    // and supplementary groups (SO_PEERGROUPS). Empty for an unknown client or
    // when the kernel cannot tell.
    QList<gid_t> peerGroups(ClientId client) const;
    // Connections, those still waiting for HELLO included.
    int connectionCount() const;

Q_SIGNALS:
    // After a valid HELLO was received and answered.
    void clientConnected(agent::ServerIPC::ClientId client, uint uid);
    // Every frame after HELLO.
    void requestReceived(agent::ServerIPC::ClientId client, quint8 kind, const QByteArray& payload);
    // Once per connection that had said HELLO, whatever closed it.
    void clientDisconnected(agent::ServerIPC::ClientId client);
    // A connection closed at once because of the limits (logged, rate-limited).
    void connectionRefused(uint uid);

private:
    struct Private;
    std::unique_ptr<Private> m_d;
};

} // namespace agent
