#pragma once

#include "SessionExtensions.h"
#include "ipc/Messages.h"
#include "ipc/ServerIPC.h"

#include <QObject>

namespace agent::linux_platform {

class LogindSessions;
class PolicyStore;
class SessionRegistry;

// The service's side of the session link: keeps the registry in step with
// the connections, answers information requests with the session policy and
// records logins and logouts that the peer's uid allows.
class SessionHandler : public QObject
{
    Q_OBJECT

public:
    SessionHandler(
        ServerIPC& server, SessionRegistry& registry, PolicyStore& policies, QObject* parent = nullptr);

    // Sessions as logind sees them: the policy counts from the session's start.
    void setLogind(LogindSessions* logind) { m_logind = logind; }
    const LogindSessions* logind() const { return m_logind; }

    // Sends one frame to each session; returns how many took it.
    int sendTo(const QList<ServerIPC::ClientId>& ids, quint8 kind, const QByteArray& payload);
    // The policy a session gets on request: its user's current one.
    // With self-service time allowed, it also says how much and how often.
    PolicyMessage policyFor(ServerIPC::ClientId id) const;

    // The time added to the sessions' maxima, by users and admins.
    SessionExtensions& extensions() { return m_extensions; }
    // The session a connection's extensions count for: its logind session
    // where known, else the connection itself.
    QString extensionKey(ServerIPC::ClientId id) const;

Q_SIGNALS:
    // A peer announced a user it may not announce.
    void loginRefused();

private:
    void onConnected(ServerIPC::ClientId id, uint uid);
    void onRequest(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload);
    void onDisconnected(ServerIPC::ClientId id);
    void announce(ServerIPC::ClientId id, bool login, const QByteArray& payload);
    // REQ_EXTEND: grants or refuses one extension and answers with the policy.
    void extend(ServerIPC::ClientId id);

    ServerIPC& m_server;
    SessionRegistry& m_registry;
    PolicyStore& m_policies;
    LogindSessions* m_logind = nullptr;
    SessionExtensions m_extensions;
};

} // namespace agent::linux_platform
