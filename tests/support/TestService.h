#pragma once

#include "ipc/server/ServerIPC.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QVariantMap>
#include <QWaitCondition>
#include <functional>
#include <optional>

// A real IPC service for tests: a agent::ServerIPC listening on a Unix socket
// and served from its OWN thread, so code under test can connect to it (and
// block in its constructor) on the test's GUI thread.
//
//     TestConfig cfg;                       // socket folder + config
//     TestService service;                  // ipcSocketPath(IPC_PORT())
//     service.start();                      // listening when this returns
//     service.setInformation({{"idle", 600}});
//     ... construct the tray agent ...
//     QByteArray user;
//     QVERIFY(service.waitForRequest(agent::REQ_LOGIN, 5000, &user));
//     service.sendToAll(agent::MSG_LOGOFF);
//
// What it does on its own: answers HELLO (ServerIPC does), answers every
// REQ_INFORMATION with one MSG_INFORMATION (see setInformation), and records
// every request after HELLO with the peer's kernel-reported uid.
// All methods are thread-safe and may be called from the test's thread.
class TestService
{
public:
    struct Request
    {
        quint64 client = 0;
        quint8 kind = 0;
        QByteArray payload;
        uint uid = 0; // from SO_PEERCRED, never from the payload
    };

    // socketPath empty: agent::ipcSocketPath(agent::IPC_PORT()) of the
    // current configuration (so a TestConfig must exist first).
    explicit TestService(const QString& socketPath = QString(),
        const agent::ServerIPC::Limits& limits = agent::ServerIPC::Limits());
    // Stops the thread, closes all connections and removes the socket.
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    // Starts the thread and listens (socket mode 0666). Returns once
    // connections are accepted. Throws agent::IpcError when listening fails.
    void start();
    // Closes everything and ends the thread; start() may be called again.
    void stop();
    QString socketPath() const { return m_path; }

    // Answer to REQ_INFORMATION: the mapping pickled with agent::pickle::dumps
    // at answer time. Default: an empty mapping.
    void setInformation(const QVariantMap& mapping);
    // Answer to REQ_INFORMATION as raw payload bytes (overrides setInformation).
    void setInformationPayload(const QByteArray& payload);
    // false: REQ_INFORMATION is recorded but not answered.
    void setAnswerInformation(bool answer);

    // Every request recorded so far, oldest first.
    QList<Request> requests() const;
    // Requests of one kind, oldest first.
    QList<Request> requests(quint8 kind) const;
    void clearRequests();
    // Waits (processing the calling thread's events meanwhile) for a request
    // of this kind that no earlier waitForRequest returned; takes the oldest.
    // payload/uid receive its data. False on timeout.
    bool waitForRequest(quint8 kind, int timeoutMs, QByteArray* payload = nullptr, uint* uid = nullptr);

    // Sends one frame to every client that has completed HELLO; returns how
    // many were reached.
    int sendToAll(quint8 kind, const QByteArray& payload = QByteArray());
    // Closes every connection; keeps listening.
    void closeAll();
    // Clients that have completed HELLO.
    int clientCount() const;
    // Waits (processing events) until clientCount() == count. False on timeout.
    bool waitForClients(int count, int timeoutMs);
    // Uids of the connected clients (kernel peer credentials).
    QList<uint> clientUids() const;

    // The empty mapping as Python's pickle.dumps({}, 2) writes it.
    static QByteArray emptyMappingPickle();

private:
    class Thread;
    // Runs fn on the service thread and waits for it.
    void runOnServiceThread(const std::function<void(agent::ServerIPC&)>& fn) const;
    bool waitUntil(const std::function<bool()>& condition, int timeoutMs) const;
    void onRequest(agent::ServerIPC& server, quint64 client, quint8 kind, const QByteArray& payload);

    QString m_path;
    agent::ServerIPC::Limits m_limits;
    Thread* m_thread = nullptr;

    mutable QMutex m_mutex;
    mutable QWaitCondition m_changed;
    QList<Request> m_requests;
    QList<bool> m_taken;
    std::optional<QVariantMap> m_information;
    std::optional<QByteArray> m_informationPayload;
    bool m_answerInformation = true;
};
