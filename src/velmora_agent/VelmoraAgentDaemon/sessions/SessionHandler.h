#pragma once

#include "ipc/server/ServerIPC.h"
#include "ipc/session/Messages.h"
#include "log/RateLimiter.h"
#include "sessions/SessionExtensions.h"
#include "sessions/SessionStates.h"

#include <QJsonObject>
#include <QObject>
#include <functional>

namespace agent::linux_platform {

class AuditLog;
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

    // Sessions as logind sees them: the policy counts from the session's
    // start, and the backstop follows the time added.
    void setLogind(LogindSessions* logind);
    // Runs then once the connection's logind session is known or cannot be
    // known (at once without logind); the registry's row carries it by then.
    void whenResolved(ServerIPC::ClientId id, std::function<void()> then);
    // The audit trail: logins, logouts and the users' extensions.
    void setAudit(AuditLog* audit) { m_audit = audit; }

    // Sends one frame to each session; returns how many took it.
    int sendTo(const QList<ServerIPC::ClientId>& ids, quint8 kind, const QByteArray& payload);
    // The policy a session gets: its user's current one, with the time added
    // to its maximum. dropMaximum: a maximum switched off is sent as such (see
    // PolicyStore::information). With self-service time allowed, it also says
    // how much and how often.
    PolicyMessage policyFor(ServerIPC::ClientId id, bool dropMaximum = false) const;

    // Keeps what is added to logind sessions in the file at path, and reads
    // what it kept (a file it cannot read is set aside, named in the log).
    void keepExtensionsIn(const QString& path);
    // An admin adds time to the maximum of the connection's session; the
    // service's backstop follows. Why it was not added, else empty.
    QString addTime(ServerIPC::ClientId id, qint64 seconds);
    // The session a connection's extensions count for: its logind session
    // where known, else the connection itself.
    QString extensionKey(ServerIPC::ClientId id) const;
    // What the agents last reported of their users (REQ_STATE).
    const SessionStates& states() const { return m_states; }
    // What was added to the sessions and how often, for the admin's listing.
    const SessionExtensions& extensions() const { return m_extensions; }

Q_SIGNALS:
    // A peer announced a user it may not announce.
    void loginRefused();
    // A session announced the login of user and was accepted.
    void loggedIn(ServerIPC::ClientId id, const QString& user);
    // More time was asked for by a user (else given by an admin), and granted or not.
    void extensionAnswered(bool byUser, bool granted);
    // A session's user confirmed reading a message (REQ_ACK with its id).
    void confirmationReceived(agent::ServerIPC::ClientId id, const QByteArray& messageId);
    // An agent reported its user idle, active, locked or unlocked.
    void stateChanged();

private:
    void onConnected(ServerIPC::ClientId id, uint uid);
    void onRequest(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload);
    void onDisconnected(ServerIPC::ClientId id);
    void announce(ServerIPC::ClientId id, bool login, const QByteArray& payload);
    // REQ_EXTEND: grants or refuses one extension and answers with the policy.
    void extend(ServerIPC::ClientId id);
    // REQ_STATE: kept; a report that cannot be read is left out (logged).
    void reportState(ServerIPC::ClientId id, const QByteArray& payload);
    // Why no time may be added to the connection's session, else empty:
    // with the backstop at work, time given to a session the service cannot
    // name would be told to the agent and never honoured.
    QString unknownSession(ServerIPC::ClientId id) const;
    std::optional<SessionExtensions::Identity> identityOf(ServerIPC::ClientId id) const;
    // The connection, its uid, the user and its logind session, for the audit.
    QJsonObject auditFields(ServerIPC::ClientId id, const QString& user) const;
    void audit(const QString& event, const QJsonObject& fields);

    ServerIPC& m_server;
    SessionRegistry& m_registry;
    PolicyStore& m_policies;
    LogindSessions* m_logind = nullptr;
    AuditLog* m_audit = nullptr;
    SessionExtensions m_extensions;
    SessionStates m_states;
    // Any local user can connect and announce as fast as it likes: a few
    // lines a second per uid, and a count of what was left out.
    RateLimiter m_refusals { 5 };
    RateLimiter m_connectionLines { 5 };
};

} // namespace agent::linux_platform
