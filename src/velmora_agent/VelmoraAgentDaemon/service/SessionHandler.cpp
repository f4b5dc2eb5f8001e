/*
 * Drives each agent connection from ServerIPC's three signals: a connect registers the peer, a
 * request is dispatched on its kind, and a disconnect closes the books. A session's policy is
 * built in layers: the registry names the user, PolicyStore gives that user's limits, m_extensions
 * adds time and m_logind counts from the session's start. m_logind and m_audit may be null;
 * without them sessions are keyed by connection and audit records are dropped.
 */
#include "SessionHandler.h"

#include "AuditLog.h"
#include "LogindSessions.h"
#include "PolicyStore.h"
#include "SessionRegistry.h"
#include "config/Config.h"
#include "ipc/MessageKinds.h"
#include "log/Logger.h"

namespace agent::linux_platform {

namespace {

    // Read from config() at each call and not kept here, so a decision and the policy sent after
    // it each use the values current at that moment.
    SessionExtensions::Allowance allowance()
    {
        return { config().SESSION_EXTEND, config().SESSION_EXTEND_MAX };
    }

} // namespace

SessionHandler::SessionHandler(
    ServerIPC& server, SessionRegistry& registry, PolicyStore& policies, QObject* parent)
    : QObject(parent)
    , m_server(server)
    , m_registry(registry)
    , m_policies(policies)
{
    connect(&server, &ServerIPC::clientConnected, this, &SessionHandler::onConnected);
    connect(&server, &ServerIPC::requestReceived, this, &SessionHandler::onRequest);
    connect(&server, &ServerIPC::clientDisconnected, this, &SessionHandler::onDisconnected);
}

int SessionHandler::sendTo(const QList<ServerIPC::ClientId>& ids, quint8 kind, const QByteArray& payload)
{
    int reached = 0;
    // A failed send is left out of the count and doesn't keep the remaining sessions from getting
    // the frame.
    for (const ServerIPC::ClientId id : ids) {
        if (m_server.send(id, kind, payload))
            ++reached;
    }
    return reached;
}

// Added time goes in before logind's adjustment: a maximum of 3600 with 900 added is handed to
// fromSessionStart as 4500. Nothing is stored, so each call reflects the current policy and
// extensions.
PolicyMessage SessionHandler::policyFor(ServerIPC::ClientId id, bool dropMaximum) const
{
    auto policy = m_policies.effective(m_registry.policyUser(id));
    const QString key = extensionKey(id);
    // Added time moves the end of a maximum; it never makes one.
    if (policy.maxSession > 0)
        policy.maxSession += m_extensions.added(key);
    if (m_logind)
        policy = m_logind->fromSessionStart(id, policy);
    PolicyMessage message = PolicyStore::information(policy, dropMaximum);
    // The offer to extend goes out only with a maximum to extend. extendsLeft may still be 0, once
    // the user's requests are used up.
    if (allowance().seconds > 0 && policy.maxSession > 0) {
        message.extend = allowance().seconds;
        message.extendsLeft = m_extensions.left(key, allowance());
    }
    return message;
}

// Without a logind session the key is made from the connection, such as "connection 7", so the
// added time can't outlive that connection.
QString SessionHandler::extensionKey(ServerIPC::ClientId id) const
{
    const QString session = m_logind ? m_logind->sessionOf(id) : QString();
    return session.isEmpty() ? QStringLiteral("connection %1").arg(id) : session;
}

// An admin's extension; seconds must be above 0, because m_extensions ignores other values while
// backstopFollows passes them on. The signal's first argument tells a user's request (true) from
// an admin's (false), the second whether it was granted. No policy is sent to the agent here.
void SessionHandler::addTime(ServerIPC::ClientId id, qint64 seconds)
{
    m_extensions.add(extensionKey(id), seconds);
    backstopFollows(id, seconds);
    Q_EMIT extensionAnswered(false, true);
}

void SessionHandler::backstopFollows(ServerIPC::ClientId id, qint64 seconds)
{
    // The service's own end of a logind session moves with the agent's: an
    // agent killed after an extension is ended at the new end, not the old.
    const QString logindSession = m_logind ? m_logind->sessionOf(id) : QString();
    if (!logindSession.isEmpty())
        m_logind->extendSession(logindSession, seconds);
}

// A user's request: it is decided, audited and logged whether granted or not, and the agent gets
// an answer in both cases. Only an id the registry doesn't know is dropped silently.
void SessionHandler::extend(ServerIPC::ClientId id)
{
    const SessionRegistry::Session* session = m_registry.find(id);
    if (!session)
        return;
    const QString key = extensionKey(id);
    // This is the plain policy, without added time or logind's adjustment; request uses it just to
    // see whether a maximum exists.
    const qint64 maxSession = m_policies.effective(m_registry.policyUser(id)).maxSession;
    const SessionExtensions::Answer answer = m_extensions.request(key, allowance(), maxSession);
    const QString user = m_registry.policyUser(id);
    const QString logindSession = m_logind ? m_logind->sessionOf(id) : QString();
    const QString logindText = logindSession.isEmpty() ? QStringLiteral("-") : logindSession;
    Q_EMIT extensionAnswered(true, answer.granted);
    QJsonObject fields = auditFields(id, user);
    // A refused answer carries 0 seconds, so the record shows the amount one request would have
    // added.
    fields.insert(QStringLiteral("seconds"), answer.granted ? answer.seconds : allowance().seconds);
    fields.insert(QStringLiteral("by"), QStringLiteral("user"));
    fields.insert(QStringLiteral("granted"), answer.granted);
    if (!answer.granted)
        fields.insert(QStringLiteral("refused"), answer.refused);
    audit(QStringLiteral("extension"), fields);
    if (answer.granted) {
        backstopFollows(id, answer.seconds);
        logger.info(QStringLiteral("Extended the session of user {} (logind session {}) by {} s, {} left"),
            untrusted(user), logindText, answer.seconds, answer.left);
    } else {
        logger.info(QStringLiteral("Refused to extend the session of user {} (logind session {}): {}"),
            untrusted(user), logindText, answer.refused);
    }
    // Built after the decision, so a granted extension is already in the maximum and in
    // extendsLeft. A refusal sends the unchanged policy along with the reason.
    PolicyMessage message = policyFor(id);
    message.refused = answer.refused;
    message.refusal = answer.refusal;
    m_server.send(id, MSG_INFORMATION, message.encode());
}

void SessionHandler::onConnected(ServerIPC::ClientId id, uint uid)
{
    // Registered before logind is told, so the id can already be looked up when agentConnected
    // runs.
    m_registry.add(id, uid_t(uid));
    logger.debug(QStringLiteral("Session {} connected (uid {})"), id, uid);
    if (m_logind)
        m_logind->agentConnected(id, m_server.peerPid(id));
}

void SessionHandler::onRequest(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload)
{
    // policyFor runs inside the callback, not when the request arrives, so the policy is built
    // with the session logind has found by then.
    switch (kind) {
    case REQ_INFORMATION:
        // The answer waits (briefly) until logind has said which session the peer is in.
        if (m_logind)
            m_logind->whenResolved(
                id, [this, id] { m_server.send(id, MSG_INFORMATION, policyFor(id).encode()); });
        else
            m_server.send(id, MSG_INFORMATION, policyFor(id).encode());
        break;
    case REQ_LOGIN:
        announce(id, true, payload);
        break;
    case REQ_LOGOUT:
        announce(id, false, payload);
        break;
    case REQ_EXTEND:
        extend(id);
        break;
    case REQ_ACK:
        Q_EMIT acknowledgementReceived(id, payload);
        break;
    default:
        logger.warn(QStringLiteral("Session {} sent an unknown request kind {}; closing it"), id, int(kind));
        m_server.disconnectClient(id);
        break;
    }
}

// Reads come before removals: the audit record takes its uid from the registry and its session
// from m_logind, and the extension key needs m_logind too. Dropping either entry earlier would
// lose those values.
void SessionHandler::onDisconnected(ServerIPC::ClientId id)
{
    if (const SessionRegistry::Session* session = m_registry.find(id)) {
        logger.debug(QStringLiteral("Session {} closed (uid {})"), id, session->uid);
        // An agent that goes without its logout (killed, crashed) ends its
        // user's session with the service all the same.
        if (!session->userName.isEmpty()) {
            // An accepted logout has already cleared userName, so an orderly end isn't recorded
            // twice; "closed" marks the records written here.
            QJsonObject fields = auditFields(id, session->userName);
            fields.insert(QStringLiteral("closed"), true);
            audit(QStringLiteral("logout"), fields);
        }
    }
    // Time added to a connection of no known session ends with it; a logind
    // session's stays for the agent that comes back.
    if (!m_logind || m_logind->sessionOf(id).isEmpty())
        m_extensions.forget(extensionKey(id));
    if (m_logind)
        m_logind->agentDisconnected(id);
    m_registry.remove(id);
}

// The payload is the user name in UTF-8, as the peer claims it. The registry decides whether its
// uid may use that name; the outcome is then audited and logged.
void SessionHandler::announce(ServerIPC::ClientId id, bool login, const QByteArray& payload)
{
    const QString userName = QString::fromUtf8(payload);
    const auto result = login ? m_registry.login(id, userName) : m_registry.logout(id, userName);
    const SessionRegistry::Session* session = m_registry.find(id);
    // This is also where Announce::Unknown ends, since the registry found no entry for the same
    // id.
    if (!session)
        return;
    const QString event = login ? QStringLiteral("login") : QStringLiteral("logout");
    QJsonObject fields = auditFields(id, userName);
    if (result == SessionRegistry::Announce::Refused) {
        if (login)
            Q_EMIT loginRefused();
        // Audit records and log lines of refusals are limited separately, each per uid, so one
        // noisy uid doesn't use up another's share. loginRefused above comes before the limits and
        // counts each refused login.
        if (m_auditedRefusals.admit(QStringLiteral("uid %1").arg(session->uid))) {
            fields.insert(
                QStringLiteral("refused"), QStringLiteral("not the account of uid %1").arg(session->uid));
            audit(event, fields);
        }
        m_refusals.warn(QStringLiteral("uid %1").arg(session->uid),
            format(QStringLiteral("Refused {} of user {} from uid {} (account {}), session {}"),
                login ? QStringLiteral("login") : QStringLiteral("logout"), untrusted(userName), session->uid,
                session->account.isEmpty() ? QStringLiteral("-") : session->account, id));
        return;
    }
    audit(event, fields);
    m_connectionLines.info(QStringLiteral("uid %1").arg(session->uid),
        format(QStringLiteral("{} of user {} (uid {}), session {}"),
            login ? QStringLiteral("Login") : QStringLiteral("Logout"), untrusted(userName), session->uid,
            id));
    // Emitted after the audit record, and again when a session repeats an accepted login.
    if (login && result == SessionRegistry::Announce::Accepted)
        Q_EMIT loggedIn(id, userName);
}

} // namespace agent::linux_platform

namespace agent::linux_platform {

// The user is passed in because a refused name isn't in the registry. An unknown uid or logind
// session becomes JSON null, so the keys are the same in each record.
QJsonObject SessionHandler::auditFields(ServerIPC::ClientId id, const QString& user) const
{
    const SessionRegistry::Session* session = m_registry.find(id);
    const QString logindSession = m_logind ? m_logind->sessionOf(id) : QString();
    return { { QStringLiteral("connection"), qint64(id) },
        { QStringLiteral("uid"), session ? QJsonValue(qint64(session->uid)) : QJsonValue() },
        { QStringLiteral("user"), user },
        { QStringLiteral("logind_session"), logindSession.isEmpty() ? QJsonValue() : logindSession } };
}

void SessionHandler::audit(const QString& event, const QJsonObject& fields)
{
    if (m_audit)
        m_audit->record(event, fields);
}

} // namespace agent::linux_platform
