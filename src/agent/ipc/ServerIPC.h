#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <memory>
#include <sys/types.h>

namespace agent {

// The service's end of the IPC link: a listening Unix stream socket served
// from the Qt event loop of the thread that owns the object. Each connection
// is bound to its peer's uid (SO_PEERCRED) at accept time and must open with
// a valid HELLO within the deadline. A malformed or oversized frame, or a
// client whose unsent output passes the cap, closes only that connection.
// Connections beyond the overall or per-uid cap are closed at once.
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
        // socket takes) closes that client.
        qint64 maxPendingOutput = 8 * 1024 * 1024;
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

    bool isListening() const;
    QString path() const;

    // Queues one frame for a client that has completed HELLO and starts
    // writing it without blocking; false when the client is unknown, the
    // payload is too large, or the client was closed because its queued
    // output passed the cap (clientDisconnected has then been emitted).
    bool send(ClientId client, quint8 kind, const QByteArray& payload = {});
    // send() to every client that has completed HELLO; returns how many took it.
    int sendToAll(quint8 kind, const QByteArray& payload = {});
    void disconnectClient(ClientId client);
    // Closes every connection but keeps listening.
    void disconnectAll();

    // Clients that have completed HELLO.
    QList<ClientId> clients() const;
    // The peer's uid and pid recorded at accept; -1 for an unknown client.
    uid_t peerUid(ClientId client) const;
    pid_t peerPid(ClientId client) const;
    // Number of clients(); connectionCount() also counts those still waiting for HELLO.
    int clientCount() const;
    int connectionCount() const;

Q_SIGNALS:
    // After a valid HELLO was received and answered.
    void clientConnected(agent::ServerIPC::ClientId client, uint uid);
    // Every frame after HELLO.
    void requestReceived(agent::ServerIPC::ClientId client, quint8 kind, const QByteArray& payload);
    // Once per connection that had said HELLO, whatever closed it.
    void clientDisconnected(agent::ServerIPC::ClientId client);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace agent
