#include "sessions/SessionHandler.h"

#include "config/Config.h"
#include "ipc/MessageKeys.h"
#include "ipc/session/MessageKinds.h"
#include "log/Logger.h"
#include "logind/LogindSessions.h"
#include "policy/PolicyStore.h"
#include "records/AuditLog.h"
#include "sessions/SessionRegistry.h"
#include "utils/Clock.h"
#include "utils/Errors.h"

#include <QFile>
#include <QRegularExpression>

namespace agent::linux_platform {

namespace {

    SessionExtensions::Allowance allowance()
    {
        return { config().SESSION_EXTEND, config().SESSION_EXTEND_MAX };
    }

    QString connectionKey(ServerIPC::ClientId id)
    {
        return QStringLiteral("connection %1").arg(id);
    }

    // A logind session id as an agent may name it (XDG_SESSION_ID): short,
    // letters, digits and a few marks; anything else is no claim.
    QString sessionClaim(const QByteArray& payload)
    {
        static const QRegularExpression kId(QStringLiteral("^[A-Za-z0-9_.-]{1,64}$"));
        const QString claim = QString::fromUtf8(payload);
        return kId.match(claim).hasMatch() ? claim : QString();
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
    for (const ServerIPC::ClientId id : ids) {
        if (m_server.send(id, kind, payload))
            ++reached;
    }
    return reached;
}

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
    if (allowance().seconds > 0 && policy.maxSession > 0) {
        message.extend = allowance().seconds;
        message.extendsLeft = m_extensions.left(key, allowance());
    }
    message.states = true;
    return message;
}

QString SessionHandler::extensionKey(ServerIPC::ClientId id) const
{
    const QString session = m_registry.logindSessionOf(id);
    return session.isEmpty() ? connectionKey(id) : session;
}

void SessionHandler::setLogind(LogindSessions* logind)
{
    m_logind = logind;
    if (!m_logind)
        return;
    m_logind->setExtensions(&m_extensions);
    // The connection's row says which logind session it is in, for everyone who reads it.
    connect(m_logind, &LogindSessions::agentResolved, this,
        [this](ServerIPC::ClientId id, const QString& session) { m_registry.setLogindSession(id, session); });
}

void SessionHandler::whenResolved(ServerIPC::ClientId id, std::function<void()> then)
{
    if (m_logind)
        m_logind->whenResolved(id, std::move(then));
    else
        then();
}

void SessionHandler::keepExtensionsIn(const QString& path)
{
    m_extensions = SessionExtensions(path);
    try {
        m_extensions.load();
    } catch (const AgentError& e) {
        // Set aside, not overwritten by the next grant: an admin may want it.
        const QString aside = path + QStringLiteral(".unreadable-")
            + Clock::instance().currentDateTime().toUTC().toString(QStringLiteral("yyyyMMddTHHmmss"));
        const bool moved = QFile::rename(path, aside);
        logger.warn(QStringLiteral("Starting without the kept extensions: {}; the file is {}"), e.message(),
            moved ? QStringLiteral("kept as ") + aside : QStringLiteral("left in place"));
    }
}

QString SessionHandler::unknownSession(ServerIPC::ClientId id) const
{
    if (!m_logind || !m_logind->backstopActive() || !m_registry.logindSessionOf(id).isEmpty())
        return {};
    return QStringLiteral("The service cannot tell which login session this is, so it cannot extend it.");
}

std::optional<SessionExtensions::Identity> SessionHandler::identityOf(ServerIPC::ClientId id) const
{
    const QString session = m_registry.logindSessionOf(id);
    return session.isEmpty() || !m_logind ? std::nullopt : m_logind->identityOf(session);
}

QString SessionHandler::addTime(ServerIPC::ClientId id, qint64 seconds)
{
    QString refused = unknownSession(id);
    if (refused.isEmpty())
        refused = m_extensions.add(extensionKey(id), seconds, identityOf(id));
    // The service's own end of a logind session moves with the agent's: an
    // agent killed after an extension is ended at the new end, not the old.
    if (refused.isEmpty() && m_logind)
        m_logind->extensionsChanged();
    Q_EMIT extensionAnswered(false, refused.isEmpty());
    return refused;
}

void SessionHandler::extend(ServerIPC::ClientId id)
{
    const SessionRegistry::Connection* session = m_registry.find(id);
    if (!session)
        return;
    const QString key = extensionKey(id);
    const qint64 maxSession = m_policies.effective(m_registry.policyUser(id)).maxSession;
    SessionExtensions::Answer answer;
    answer.refused = unknownSession(id);
    if (!answer.refused.isEmpty())
        answer.refusal = refusals::UnknownSession;
    else
        answer = m_extensions.request(key, allowance(), maxSession, identityOf(id));
    const QString user = m_registry.policyUser(id);
    const QString logindSession = m_registry.logindSessionOf(id);
    const QString logindText = logindSession.isEmpty() ? QStringLiteral("-") : logindSession;
    Q_EMIT extensionAnswered(true, answer.granted);
    QJsonObject fields = auditFields(id, user);
    fields.insert(QStringLiteral("seconds"), answer.granted ? answer.seconds : allowance().seconds);
    fields.insert(QStringLiteral("by"), QStringLiteral("user"));
    fields.insert(QStringLiteral("granted"), answer.granted);
    if (!answer.granted)
        fields.insert(QStringLiteral("refused"), answer.refused);
    audit(QStringLiteral("extension"), fields);
    if (answer.granted) {
        if (m_logind)
            m_logind->extensionsChanged();
        logger.info(QStringLiteral("Extended the session of user {} (logind session {}) by {} s, {} left"),
            untrusted(user), logindText, answer.seconds, answer.left);
    } else {
        logger.info(QStringLiteral("Refused to extend the session of user {} (logind session {}): {}"),
            untrusted(user), logindText, answer.refused);
    }
    PolicyMessage message = policyFor(id);
    message.refused = answer.refused;
    message.refusal = answer.refusal;
    m_server.send(id, MSG_INFORMATION, message.encode());
}

void SessionHandler::reportState(ServerIPC::ClientId id, const QByteArray& payload)
{
    try {
        const StateReport report = StateReport::decode(payload);
        // The hold is the backstop's to weigh (its bound), the state the listing's.
        if (m_logind)
            m_logind->agentHold(id, report.hold);
        if (m_states.report(id, report))
            Q_EMIT stateChanged();
    } catch (const AgentError& e) {
        m_refusals.warn(QStringLiteral("state %1").arg(id),
            format(
                QStringLiteral("Session {} sent a state report that cannot be read: {}"), id, e.message()));
    }
}

void SessionHandler::onConnected(ServerIPC::ClientId id, uint uid)
{
    m_registry.add(id, uid_t(uid));
    logger.debug(QStringLiteral("Session {} connected (uid {})"), id, uid);
    if (m_logind)
        m_logind->agentConnected(id, m_server.peerPid(id), uid);
}

void SessionHandler::onRequest(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload)
{
    switch (kind) {
    case REQ_INFORMATION:
        // The answer waits (briefly) until logind has said which session the
        // peer is in. A newer agent names its session (XDG_SESSION_ID) in
        // the payload, for when its pid does not tell (a user service).
        if (m_logind && !payload.isEmpty())
            m_logind->agentClaims(id, sessionClaim(payload));
        whenResolved(id, [this, id] { m_server.send(id, MSG_INFORMATION, policyFor(id).encode()); });
        break;
    case REQ_LOGIN:
        announce(id, true, payload);
        break;
    case REQ_LOGOUT:
        announce(id, false, payload);
        break;
    case REQ_EXTEND:
        // Granted against the session only once it is known: before that the
        // time would go to the connection and the backstop would not follow.
        whenResolved(id, [this, id] { extend(id); });
        break;
    case REQ_ACK:
        Q_EMIT confirmationReceived(id, payload);
        break;
    case REQ_STATE:
        reportState(id, payload);
        break;
    default:
        logger.warn(QStringLiteral("Session {} sent an unknown request kind {}; closing it"), id, int(kind));
        m_server.disconnectClient(id);
        break;
    }
}

void SessionHandler::onDisconnected(ServerIPC::ClientId id)
{
    if (const SessionRegistry::Connection* session = m_registry.find(id)) {
        logger.debug(QStringLiteral("Session {} closed (uid {})"), id, session->uid);
        // An agent that goes without its logout (killed, crashed) ends its
        // user's session with the service all the same.
        if (!session->userName.isEmpty()) {
            QJsonObject fields = auditFields(id, session->userName);
            fields.insert(QStringLiteral("closed"), true);
            audit(QStringLiteral("logout"), fields);
        }
    }
    // Time added to a connection of no known session ends with it (also when
    // the session became known later); a logind session's stays for the
    // agent that comes back.
    m_extensions.forget(connectionKey(id));
    m_states.forget(id);
    if (m_logind)
        m_logind->agentDisconnected(id);
    m_registry.remove(id);
}

void SessionHandler::announce(ServerIPC::ClientId id, bool login, const QByteArray& payload)
{
    const QString userName = QString::fromUtf8(payload);
    const auto result = login ? m_registry.login(id, userName) : m_registry.logout(id, userName);
    const SessionRegistry::Connection* session = m_registry.find(id);
    if (!session)
        return;
    const QString event = login ? QStringLiteral("login") : QStringLiteral("logout");
    QJsonObject fields = auditFields(id, userName);
    if (result == SessionRegistry::Announce::Refused) {
        if (login)
            Q_EMIT loginRefused();
        // Each one goes to the audit, which keeps one uid within its budget
        // and counts what it leaves out.
        fields.insert(
            QStringLiteral("refused"), QStringLiteral("not the account of uid %1").arg(session->uid));
        audit(event, fields);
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
    if (login && result == SessionRegistry::Announce::Accepted)
        Q_EMIT loggedIn(id, userName);
}

QJsonObject SessionHandler::auditFields(ServerIPC::ClientId id, const QString& user) const
{
    const SessionRegistry::Connection* session = m_registry.find(id);
    const QString logindSession = session ? session->logindSession : QString();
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
