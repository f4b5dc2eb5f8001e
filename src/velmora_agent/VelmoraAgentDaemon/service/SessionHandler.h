#pragma once

#include "ipc/Messages.h"
#include "ipc/ServerIPC.h"
#include "log/RateLimiter.h"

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
    LogindSessions* logind() const { return m_logind; }

    // Sends one frame to each session; returns how many took it.
    int sendTo(const QList<ServerIPC::ClientId>& ids, quint8 kind, const QByteArray& payload);
    // The policy a session gets: its user's current one. dropMaximum: a
    // maximum switched off is sent as such (see PolicyStore::information).
    PolicyMessage policyFor(ServerIPC::ClientId id, bool dropMaximum = false) const;

private:
    void onConnected(ServerIPC::ClientId id, uint uid);
    void onRequest(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload);
    void onDisconnected(ServerIPC::ClientId id);
    void announce(ServerIPC::ClientId id, bool login, const QByteArray& payload);

    ServerIPC& m_server;
    SessionRegistry& m_registry;
    PolicyStore& m_policies;
    LogindSessions* m_logind = nullptr;
    // Any local user can connect and announce as fast as it likes: a few
    // lines a second per uid, and a count of what was left out.
    RateLimiter m_refusals { 5 };
    RateLimiter m_connectionLines { 5 };
};

} // namespace agent::linux_platform
