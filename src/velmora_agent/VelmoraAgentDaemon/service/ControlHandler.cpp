#include "ControlHandler.h"

#include "AdminMessages.h"
#include "LogindSessions.h"
#include "PlannedLogoffs.h"
#include "PolicyStore.h"
#include "SessionHandler.h"
#include "SessionRegistry.h"
#include "ipc/ControlProtocol.h"
#include "ipc/MessageKinds.h"
#include "ipc/MessageReports.h"
#include "ipc/Messages.h"
#include "ipc/ScheduleReport.h"
#include "log/Logger.h"
#include "utils/Accounts.h"
#include "utils/Clock.h"
#include "utils/Errors.h"

#include <QScopeGuard>
#include <QSet>
#include <unistd.h>

namespace agent::linux_platform {

ControlHandler::ControlHandler(ServerIPC& control, SessionHandler& sessions, SessionRegistry& registry,
    PolicyStore& policies, AuditLog& audit, QObject* parent)
    : QObject(parent)
    , m_control(control)
    , m_sessions(sessions)
    , m_registry(registry)
    , m_policies(policies)
    , m_audit(audit)
{
    // Both signals are needed: the first turns unwelcome peers away at once, the second repeats
    // the check, so a request that still arrives from a refused connection is dropped without an
    // answer or an audit record.
    connect(&control, &ServerIPC::clientConnected, this, &ControlHandler::onConnected);
    connect(&control, &ServerIPC::requestReceived, this, &ControlHandler::onRequest);
}

void ControlHandler::setControlGroup(gid_t gid, const QString& name)
{
    // Until this runs m_group is empty and only privileged callers get in. Its presence is what is
    // tested, not its value, so a group with gid 0 would count as set.
    m_group = gid;
    m_groupName = name;
}

bool ControlHandler::mayControl(ServerIPC::ClientId id) const
{
    // The privileged test comes first, so root and the service's own user need no group
    // membership.
    return callerOf(id).privileged || (m_group && m_control.peerGroups(id).contains(*m_group));
}

ControlHandler::Caller ControlHandler::callerOf(ServerIPC::ClientId id) const
{
    // The uid comes from the connection and never from the request's payload. When the service
    // itself runs as root both comparisons mean the same; when it runs as another user, that user
    // counts as privileged besides root.
    const uid_t uid = m_control.peerUid(id);
    return Caller { uid, uid == 0 || uid == ::geteuid() };
}

namespace {

    // True when the account exists and is uid 0. A lookup error counts as
    // root: a member is refused rather than let through on a guess.
    bool isRootAccount(const QString& user)
    {
        try {
            const std::optional<accounts::User> account = accounts::userByName(user);
            // An unknown name gives false, so it passes the permission check and simply matches
            // whatever sessions announced it; targetsOf still tests the uid of those connections.
            return account && account->uid == 0;
        } catch (const accounts::AccountError&) {
            return true;
        }
    }

} // namespace

void ControlHandler::checkAllowed(const Caller& caller, const control::Request& request) const
{
    // Privileged callers skip both rules below. The rules throw instead of returning a result, so
    // a call that returns means the request may go on.
    if (caller.privileged)
        return;
    if (request.command == control::Command::Script && !config().CONTROL_GROUP_SCRIPTS)
        throw AgentError(QStringLiteral(
            "permission denied: members of group %1 may not send scripts (CONTROL_GROUP_SCRIPTS is off)")
                             .arg(m_groupName));
    // An empty user means everyone and is let through here, because root's sessions are then left
    // out one by one in targetsOf. Only a request that names a uid 0 account is refused as a
    // whole.
    if (!request.user.isEmpty() && isRootAccount(request.user))
        throw AgentError(QStringLiteral("permission denied: the sessions and the policy of %1 (uid 0) are "
                                        "for root only")
                             .arg(request.user));
}

ControlHandler::Targets ControlHandler::targetsOf(const Caller& caller, const QString& user) const
{
    Targets targets;
    const QList<ServerIPC::ClientId> ids = m_registry.loggedIn(user);
    for (const ServerIPC::ClientId id : ids) {
        // A root tray agent may announce any user name, so the connection's
        // own uid decides, not the name.
        const SessionRegistry::Session* session = m_registry.find(id);
        // For a member, any one of the three tests skips the session: it is gone from the
        // registry, its connection belongs to uid 0, or it announced a root account's name. So uid
        // 0 announcing "alice" is skipped, and so is uid 1000 announcing "root". The null test
        // must stay first, as the others read the session.
        if (!caller.privileged && (!session || session->uid == 0 || isRootAccount(session->userName)))
            ++targets.skipped;
        else
            targets.reached.append(id);
    }
    return targets;
}

void ControlHandler::keepRootsPolicy(const PolicyStore::Change& change)
{
    // Everyone's policy also applies to root where root has none of its own:
    // root's current values become its own first, so a member's change of
    // everyone's leaves root's sessions as they are.
    const std::optional<accounts::User> root = accounts::userById(0);
    if (!root)
        return;
    const PolicyStore::Explained now = m_policies.explain(root->name);
    PolicyStore::Change pinned;
    if (change.idle && now.idle.source != QLatin1String("user"))
        pinned.idle = now.idle.seconds;
    if (change.maxSession && now.maxSession.source != QLatin1String("user"))
        pinned.maxSession = now.maxSession.seconds;
    if (pinned.idle || pinned.maxSession)
        m_policies.apply(root->name, pinned);
}

void ControlHandler::onConnected(ServerIPC::ClientId id, uint uid)
{
    if (mayControl(id))
        return;
    // The order is signal, log, reply, close: the caller has to be told the reason while its
    // connection is still open.
    Q_EMIT connectionRefused();
    // The limiter's key holds the uid but not the pid, so repeated attempts from new processes of
    // one user fall under the same key.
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

QList<control::SessionRow> ControlHandler::sessionRows() const
{
    // One row per agent connection, then one per governed session without an agent.
    const LogindSessions* logind = m_sessions.logind();
    // Taken once so that all agent rows are measured against the same moment. The clock is
    // monotonic, so setting the system time does not distort how long a session has been
    // connected.
    const qint64 now = Clock::instance().monotonicMSecs();
    QList<control::SessionRow> rows;
    for (const ServerIPC::ClientId id : m_registry.ids()) {
        const SessionRegistry::Session& session = *m_registry.find(id);
        control::SessionRow row;
        row.id = qint64(id);
        row.uid = qint64(session.uid);
        row.user = session.userName;
        // Whole seconds, rounded down: a connection made 61900 ms ago shows 61.
        row.seconds = (now - session.connectedAtMs) / 1000;
        if (logind)
            row.logindSession = logind->sessionOf(id);
        rows.append(row);
    }
    if (!logind)
        return rows;
    // These rows keep the default id, since there is no connection to name, and are marked by
    // agent being false. Their user and duration come from the session book instead of the
    // registry.
    for (const SessionBook::Unattended& session : logind->withoutAgent()) {
        control::SessionRow row;
        row.uid = session.uid;
        row.user = session.user;
        row.seconds = session.seconds;
        row.logindSession = session.id;
        row.agent = false;
        rows.append(row);
    }
    return rows;
}

void ControlHandler::onRequest(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload)
{
    if (!mayControl(id))
        return; // refused and closed at connect time
    if (kind == control::REQ_SESSIONS) {
        reply(id, control::REPLY_SESSIONS, control::encodeSessions(sessionRows()));
        return;
    }
    if (kind == control::REQ_POLICY) {
        showPolicy(id, payload);
        return;
    }
    if (kind == control::REQ_MESSAGES && m_messages) {
        reply(id, control::REPLY_MESSAGES, m_messages->listing());
        return;
    }
    if (kind != control::REQ_SEND) {
        reply(id, control::REPLY_ERROR, QByteArrayLiteral("unknown control request"));
        return;
    }
    try {
        const control::Request request = control::Request::decode(payload);
        const Caller caller = callerOf(id);
        checkAllowed(caller, request);
        if (request.isPlanned() || request.command == control::Command::Schedule) {
            answerSchedule(id, caller, request);
            return;
        }
        const Clock& clock = Clock::instance();
        const qint64 startNs = clock.monotonicNSecs();
        const Outcome outcome = execute(caller, request);
        const QString command = control::commandName(request.command);
        logger.info(QStringLiteral("Control: {} for {} reached {} session(s) in {} ms"), command,
            request.user.isEmpty() ? QStringLiteral("every user") : untrusted(request.user), outcome.reached,
            double((clock.monotonicNSecs() - startNs) / 10000) / 100);
        if (outcome.skipped)
            logger.info(QStringLiteral("Control: {} from uid {} skipped {} session(s) of uid 0"), command,
                caller.uid, outcome.skipped);
        if (request.wait >= 0 && m_messages && !outcome.messageId.isEmpty()) {
            // Answered once the sessions confirmed or the wait is over.
            m_messages->answerWhenConfirmed(id, outcome.messageId, request.wait, outcome.skipped);
            return;
        }
        reply(id, control::REPLY_SENT, control::SentReport { outcome.reached, outcome.skipped }.encode());
    } catch (const AgentError& e) {
        // The reason quotes the caller's own words (a command, a level, a user).
        logger.warn(QStringLiteral("Control: refused a request: {}"), untrusted(e.message()));
        reply(id, control::REPLY_ERROR, e.message().toUtf8());
    }
}

ControlHandler::Outcome ControlHandler::execute(const Caller& caller, const control::Request& request)
{
    const Targets targets = targetsOf(caller, request.user);
    const QList<ServerIPC::ClientId>& ids = targets.reached;
    switch (request.command) {
    case control::Command::Message: {
        if (!m_messages)
            throw AgentError(QStringLiteral("messages are not served"));
        const AdminMessages::Sent sent = m_messages->send(caller.uid, request, ids);
        Q_EMIT messagesSent(int(ids.size()), sent.delivered);
        return { sent.delivered, targets.skipped, sent.id };
    }
    case control::Command::Script:
        return { m_sessions.sendTo(ids, MSG_SCRIPT, request.text.toUtf8()), targets.skipped };
    case control::Command::Logoff: {
        // A logoff loses the session's unsaved work: each one is logged with
        // why and on whose word.
        std::optional<accounts::User> account;
        try {
            account = accounts::userById(caller.uid);
        } catch (const accounts::AccountError&) {
            // The uid alone still names the caller.
        }
        for (const ServerIPC::ClientId target : ids) {
            const SessionRegistry::Session* session = m_registry.find(target);
            logger.info(
                QStringLiteral("Sending a logoff to session {} of user {} (uid {}): logoff command of "
                               "uid {} ({})"),
                target,
                session && !session->userName.isEmpty() ? untrusted(session->userName) : QStringLiteral("-"),
                session ? qint64(session->uid) : -1, caller.uid,
                account ? account->name : QStringLiteral("-"));
        }
        const int reached = m_sessions.sendTo(ids, MSG_LOGOFF, {});
        Q_EMIT sessionsLoggedOff(reached);
        return { reached, targets.skipped };
    }
    case control::Command::Disconnect:
        return { m_sessions.sendTo(ids, MSG_DISCONNECT, {}), targets.skipped };
    case control::Command::Extend:
        return { extend(ids, request.seconds), targets.skipped };
    case control::Command::Sessions: // a request of its own, refused by decode()
    case control::Command::Schedule: // answered by answerSchedule()
    case control::Command::Messages: // a request of its own, like sessions
    case control::Command::Policy:
        break;
    }
    // policy: what the admin sets is kept first; a failure to keep it refuses
    // the request and changes nothing.
    PolicyStore::Change change;
    if (request.idle >= 0)
        change.idle = request.idle;
    if (request.maxSession >= 0)
        change.maxSession = request.maxSession;
    // The backstop's deadlines follow whatever the store now says.
    const auto changed = qScopeGuard([this] { policiesChanged(); });
    if (request.clear) {
        const PolicyStore::Policy before = m_policies.effective(request.user);
        m_policies.clear(request.user);
        const PolicyStore::Policy after = m_policies.effective(request.user);
        if (after.maxSession != before.maxSession)
            change.maxSession = after.maxSession;
    } else {
        if (!caller.privileged && request.user.isEmpty())
            keepRootsPolicy(change);
        m_policies.apply(request.user, change);
    }
    return { sendPolicy(ids, bool(change.maxSession)), targets.skipped };
}

int ControlHandler::extend(const QList<ServerIPC::ClientId>& ids, qint64 seconds)
{
    // Once per session: two agents of one logind session share its end.
    QSet<QString> extended;
    for (const ServerIPC::ClientId id : ids) {
        const QString key = m_sessions.extensionKey(id);
        const QString user = m_registry.policyUser(id);
        if (extended.contains(key) || m_policies.effective(user).maxSession <= 0)
            continue;
        extended.insert(key);
        m_sessions.addTime(id, seconds);
        logger.info(
            QStringLiteral("Extended the session of user {} (session {}) by {} s at an admin's request"),
            untrusted(user), key, seconds);
    }
    return sendPolicy(ids, false);
}

int ControlHandler::sendPolicy(const QList<ServerIPC::ClientId>& ids, bool maxSessionChanged)
{
    // The whole effective policy goes out, since a session drops its idle
    // limit when "idle" is absent from the mapping.
    int reached = 0;
    for (const ServerIPC::ClientId id : ids) {
        const PolicyMessage message = m_sessions.policyFor(id, maxSessionChanged);
        // Sent one by one because the message is built for the single session. With one id in the
        // list the result serves as a yes or no, and a session that could not be reached is left
        // out of the count.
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
    for (const ServerIPC::ClientId id : m_registry.ids())
        before.insert(id, m_policies.effective(m_registry.policyUser(id)));
    m_policies.reload(file);
    policiesChanged();
    int reached = 0;
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        const PolicyStore::Policy after = m_policies.effective(m_registry.policyUser(it.key()));
        if (after != it.value())
            reached += sendPolicy({ it.key() }, after.maxSession != it->maxSession);
    }
    return reached;
}

void ControlHandler::policiesChanged()
{
    // The logind part can be absent; then there are no deadlines to refresh and the call does
    // nothing.
    if (LogindSessions* logind = m_sessions.logind())
        logind->policiesChanged();
}

void ControlHandler::showPolicy(ServerIPC::ClientId id, const QByteArray& payload)
{
    control::PolicyReport report;
    try {
        report.user = control::PolicyQuery::decode(payload).user;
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

QList<ServerIPC::ClientId> ControlHandler::reachableBy(
    qint64 callerUid, const QString& user, int* skipped) const
{
    // A planned logoff is carried out when its caller may have long disconnected, so the caller is
    // rebuilt from the stored uid with the same test as callerOf. The skipped pointer is always
    // written and must not be null.
    const uid_t uid = uid_t(callerUid);
    const Targets targets = targetsOf(Caller { uid, uid == 0 || uid == ::geteuid() }, user);
    *skipped = targets.skipped;
    return targets.reached;
}

namespace {

    control::PlanRow planRow(const LogoffSchedule::Plan& plan)
    {
        control::PlanRow row;
        row.id = plan.id;
        row.at = plan.at.toUTC().toString(Qt::ISODate);
        row.user = plan.user;
        // Only the warnings still to come are shown: with three planned and one given, the last
        // two remain.
        row.stagesLeft = plan.warnings.mid(plan.warningsGiven);
        row.message = plan.message;
        row.noNewLogins = plan.noNewLogins;
        row.callerUid = plan.callerUid;
        return row;
    }

} // namespace

void ControlHandler::answerSchedule(
    ServerIPC::ClientId id, const Caller& caller, const control::Request& request)
{
    if (!m_planned)
        throw AgentError(QStringLiteral("planned logoffs are not available"));
    control::ScheduleReport report;
    if (request.isPlanned()) {
        report.action = QStringLiteral("planned");
        report.plans.append(planRow(m_planned->plan(request, qint64(caller.uid))));
    } else if (!request.cancel.isEmpty()) {
        const std::optional<LogoffSchedule::Plan> plan = m_planned->find(request.cancel);
        if (!plan)
            throw AgentError(QStringLiteral("no planned logoff %1").arg(request.cancel));
        // A member may not undo what only root may set: a plan for root's sessions.
        control::Request forUser = request;
        forUser.user = plan->user;
        checkAllowed(caller, forUser);
        const std::optional<PlannedLogoffs::Cancelled> cancelled
            = m_planned->cancel(request.cancel, caller.uid);
        report.action = QStringLiteral("cancelled");
        report.plans.append(planRow(cancelled->plan));
        report.reached = cancelled->reached;
        report.skipped = cancelled->skipped;
    } else {
        report.action = QStringLiteral("listed");
        for (const LogoffSchedule::Plan& plan : m_planned->plans())
            report.plans.append(planRow(plan));
    }
    reply(id, control::REPLY_SCHEDULE, report.encode());
}

void ControlHandler::reply(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload)
{
    // The tool closes the connection once it has read the reply.
    m_control.send(id, kind, payload);
}

} // namespace agent::linux_platform
