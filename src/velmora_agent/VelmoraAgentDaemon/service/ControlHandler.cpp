#include "ControlHandler.h"

#include "LogindSessions.h"
#include "PolicyStore.h"
#include "SessionHandler.h"
#include "SessionRegistry.h"
#include "ipc/ControlProtocol.h"
#include "ipc/MessageKinds.h"
#include "ipc/Messages.h"
#include "ipc/pickle/Pickle.h"
#include "log/Logger.h"
#include "utils/Errors.h"

#include <QElapsedTimer>
#include <unistd.h>

namespace agent::linux_platform {

ControlHandler::ControlHandler(ServerIPC& control, SessionHandler& sessions, SessionRegistry& registry,
    PolicyStore& policies, QObject* parent)
    : QObject(parent)
    , m_control(control)
    , m_sessions(sessions)
    , m_registry(registry)
    , m_policies(policies)
{
    connect(&control, &ServerIPC::clientConnected, this, &ControlHandler::onConnected);
    connect(&control, &ServerIPC::requestReceived, this, &ControlHandler::onRequest);
}

void ControlHandler::setControlGroup(gid_t gid, const QString& name)
{
    m_group = gid;
    m_groupName = name;
}

bool ControlHandler::mayControl(ServerIPC::ClientId id) const
{
    const uid_t uid = m_control.peerUid(id);
    if (uid == 0 || uid == ::geteuid())
        return true;
    return m_group && m_control.peerGroups(id).contains(*m_group);
}

void ControlHandler::onConnected(ServerIPC::ClientId id, uint uid)
{
    if (mayControl(id))
        return;
    m_refusals.warn(QStringLiteral("uid %1").arg(uid),
        QStringLiteral("Refused a control connection from uid %1 (pid %2)")
            .arg(uid)
            .arg(m_control.peerPid(id)));
    // The reply is small and written at once, so it is in the socket before the close.
    reply(id, control::REPLY_ERROR,
        m_group ? QStringLiteral("permission denied: the control socket is for root and group %1 only")
                      .arg(m_groupName)
                      .toUtf8()
                : QByteArrayLiteral("permission denied: the control socket is for root only"));
    m_control.disconnectClient(id);
}

void ControlHandler::onRequest(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload)
{
    if (!mayControl(id))
        return; // refused and closed at connect time
    if (kind == control::REQ_SESSIONS) {
        QList<control::SessionRow> rows = m_registry.describe();
        if (const LogindSessions* logind = m_sessions.logind())
            logind->addTo(rows);
        reply(id, control::REPLY_SESSIONS, control::encodeSessions(rows));
        return;
    }
    if (kind == control::REQ_POLICY) {
        showPolicy(id, payload);
        return;
    }
    if (kind != control::REQ_SEND) {
        reply(id, control::REPLY_ERROR, QByteArrayLiteral("unknown control request"));
        return;
    }
    try {
        const control::Request request = control::Request::decode(payload);
        QElapsedTimer clock;
        clock.start();
        const int reached = execute(request);
        logger.info(QStringLiteral("Control: {} for {} reached {} session(s) in {} ms"), request.command,
            request.user.isEmpty() ? QStringLiteral("every user") : request.user, reached,
            double(clock.nsecsElapsed() / 10000) / 100);
        reply(id, control::REPLY_SENT, pickle::dumps({ { QStringLiteral("reached"), reached } }));
    } catch (const AgentError& e) {
        logger.warn(QStringLiteral("Control: refused a request: {}"), e.message());
        reply(id, control::REPLY_ERROR, e.message().toUtf8());
    }
}

int ControlHandler::execute(const control::Request& request)
{
    const QList<ServerIPC::ClientId> targets = m_registry.loggedIn(request.user);
    const QString& command = request.command;
    if (command == QLatin1String("message"))
        return m_sessions.sendTo(targets, MSG_MESSAGE, UserMessage { request.level, request.text }.encode());
    if (command == QLatin1String("script"))
        return m_sessions.sendTo(targets, MSG_SCRIPT, request.text.toUtf8());
    if (command == QLatin1String("logoff"))
        return m_sessions.sendTo(targets, MSG_LOGOFF, {});
    if (command == QLatin1String("disconnect"))
        return m_sessions.sendTo(targets, MSG_DISCONNECT, {});
    // policy: what the admin sets is kept first; a failure to keep it refuses
    // the request and changes nothing.
    PolicyStore::Change change;
    if (request.idle >= 0)
        change.idle = request.idle;
    if (request.maxSession >= 0)
        change.maxSession = request.maxSession;
    if (request.clear) {
        const PolicyStore::Policy before = m_policies.effective(request.user);
        m_policies.clear(request.user);
        const PolicyStore::Policy after = m_policies.effective(request.user);
        if (after.maxSession != before.maxSession)
            change.maxSession = after.maxSession;
    } else {
        m_policies.apply(request.user, change);
    }
    return sendPolicy(targets, bool(change.maxSession));
}

int ControlHandler::sendPolicy(const QList<ServerIPC::ClientId>& ids, bool maxSessionChanged)
{
    // The whole effective policy goes out, since a session drops its idle
    // limit when "idle" is absent from the mapping.
    int reached = 0;
    for (const ServerIPC::ClientId id : ids) {
        PolicyMessage message = m_sessions.policyFor(id);
        // A session keeps its old maximum when "maxSession" is absent, so a
        // maximum the admin switched off goes out as 0.
        if (maxSessionChanged && !message.maxSession)
            message.maxSession = 0;
        if (m_sessions.sendTo({ id }, MSG_INFORMATION, message.encode()))
            ++reached;
    }
    return reached;
}

int ControlHandler::reloadPolicies(const PolicySections& file)
{
    // Every connected session's policy before and after: only those whose
    // policy changed hear of it.
    QHash<ServerIPC::ClientId, PolicyStore::Policy> before;
    const QList<control::SessionRow> rows = m_registry.describe();
    for (const control::SessionRow& row : rows)
        before.insert(ServerIPC::ClientId(row.id),
            m_policies.effective(m_registry.policyUser(ServerIPC::ClientId(row.id))));
    m_policies.reload(file);
    int reached = 0;
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        const PolicyStore::Policy after = m_policies.effective(m_registry.policyUser(it.key()));
        if (after != it.value())
            reached += sendPolicy({ it.key() }, after.maxSession != it->maxSession);
    }
    return reached;
}

void ControlHandler::showPolicy(ServerIPC::ClientId id, const QByteArray& payload)
{
    control::PolicyReport report;
    try {
        const QVariant user = pickle::loads(payload).toMap().value(QStringLiteral("user"));
        if (user.isValid() && user.userType() != QMetaType::QString)
            throw AgentError(QStringLiteral("field user is not a text"));
        report.user = user.toString();
    } catch (const AgentError& e) {
        reply(id, control::REPLY_ERROR, e.message().toUtf8());
        return;
    }
    const PolicyStore::Explained explained = m_policies.explain(report.user);
    report.idle = explained.idle.seconds;
    report.idleSource = explained.idle.source;
    report.idleOrigin = explained.idle.origin;
    report.maxSession = explained.maxSession.seconds;
    report.maxSessionSource = explained.maxSession.source;
    report.maxSessionOrigin = explained.maxSession.origin;
    reply(id, control::REPLY_POLICY, report.encode());
}

void ControlHandler::reply(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload)
{
    // The tool closes the connection once it has read the reply.
    m_control.send(id, kind, payload);
}

} // namespace agent::linux_platform
