#include "control/ControlHandler.h"

#include "control/GroupTargets.h"
#include "ipc/FrameReader.h"
#include "ipc/control/ControlAudit.h"
#include "ipc/control/ControlProtocol.h"
#include "ipc/control/MessageReports.h"
#include "ipc/control/ScheduleReport.h"
#include "ipc/control/SessionsReport.h"
#include "ipc/session/MessageKinds.h"
#include "ipc/session/Messages.h"
#include "log/Logger.h"
#include "logind/LogindSessions.h"
#include "messages/AdminMessages.h"
#include "policy/PolicyAudit.h"
#include "policy/PolicyStore.h"
#include "schedule/PlannedLogoffs.h"
#include "sessions/SessionHandler.h"
#include "sessions/SessionRegistry.h"
#include "utils/Accounts.h"
#include "utils/Clock.h"
#include "utils/Errors.h"

#include <QRunnable>
#include <QScopeGuard>
#include <QSet>
#include <unistd.h>

// The control link's requests are told apart by their kind alone.
static_assert(agent::control::REQ_MESSAGES != agent::control::REQ_AUDIT
        && agent::control::REQ_MESSAGES > agent::control::REQ_POLICY
        && agent::control::REQ_AUDIT > agent::control::REQ_POLICY,
    "control requests need kinds of their own");

namespace agent::linux_platform {

ControlHandler::ControlHandler(ServerIPC& control, SessionHandler& sessions, SessionRegistry& registry,
    PolicyStore& policies, AuditLog& audit, QObject* parent)
    : QObject(parent)
    , m_control(control)
    , m_sessions(sessions)
    , m_registry(registry)
    , m_policies(policies)
    , m_audit(audit)
    , m_overview(registry, sessions, policies)
{
    connect(&control, &ServerIPC::clientConnected, this, &ControlHandler::onConnected);
    connect(&control, &ServerIPC::requestReceived, this, &ControlHandler::onRequest);
    m_auditReader.setMaxThreadCount(1);
}

ControlHandler::~ControlHandler()
{
    // Its answer is posted to this object: none may come after it is gone.
    m_auditReader.waitForDone();
}

void ControlHandler::setControlGroup(gid_t gid, const QString& name)
{
    m_group = gid;
    m_groupName = name;
}

bool ControlHandler::mayControl(ServerIPC::ClientId id) const
{
    return callerOf(id).privileged || (m_group && m_control.peerGroups(id).contains(*m_group));
}

ControlHandler::Caller ControlHandler::callerOf(ServerIPC::ClientId id) const
{
    const uid_t uid = m_control.peerUid(id);
    return Caller { uid, uid == 0 || uid == ::geteuid() };
}

namespace {

    // The caller's account name, for people reading the audit; null when the
    // uid has none (the uid alone still names the caller).
    QJsonValue accountName(uid_t uid)
    {
        try {
            if (const std::optional<accounts::User> account = accounts::userById(uid))
                return account->name;
        } catch (const accounts::AccountError&) { }
        return {};
    }

    // True when the account exists and is uid 0. A lookup error counts as
    // root: a member is refused rather than let through on a guess.
    bool isRootAccount(const QString& user)
    {
        try {
            const std::optional<accounts::User> account = accounts::userByName(user);
            return account && account->uid == 0;
        } catch (const accounts::AccountError&) {
            return true;
        }
    }

} // namespace

void ControlHandler::checkAllowed(const Caller& caller, const control::Request& request) const
{
    if (caller.privileged)
        return;
    if (request.command == control::Command::Script && !config().CONTROL_GROUP_SCRIPTS)
        throw AgentError(QStringLiteral(
            "permission denied: members of group %1 may not send scripts (CONTROL_GROUP_SCRIPTS is off)")
                             .arg(m_groupName));
    if (!request.user.isEmpty() && isRootAccount(request.user))
        throw AgentError(QStringLiteral("permission denied: the sessions and the policy of %1 (uid 0) are "
                                        "for root only")
                             .arg(request.user));
}

ControlHandler::Targets ControlHandler::targetsOf(
    const Caller& caller, const QString& user, const QString& group) const
{
    Targets targets;
    if (!group.isEmpty())
        GroupTargets::checkExists(group);
    const QList<ServerIPC::ClientId> ids
        = group.isEmpty() ? m_registry.loggedIn(user) : GroupTargets(m_registry, m_policies).loggedIn(group);
    for (const ServerIPC::ClientId id : ids) {
        // A root tray agent may announce any user name, so the connection's
        // own uid decides, not the name.
        const SessionRegistry::Session* session = m_registry.find(id);
        if (!caller.privileged && (!session || session->uid == 0 || isRootAccount(session->userName)))
            ++targets.skipped;
        else
            targets.reached.append(id);
    }
    return targets;
}

void ControlHandler::keepRootsPolicy(const PolicyStore::Change& change, uid_t callerUid)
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
    if (!pinned.idle && !pinned.maxSession)
        return;
    const PolicyStore::Policy before = m_policies.effective(root->name);
    m_policies.apply(root->name, pinned);
    QList<QJsonObject> records = policy_audit::changed(
        root->name, before, m_policies.effective(root->name), bool(pinned.idle), bool(pinned.maxSession));
    for (QJsonObject& record : records)
        record.insert(QStringLiteral("kept_for_root"), true);
    recordPolicies(records, qint64(callerUid));
}

void ControlHandler::onConnected(ServerIPC::ClientId id, uint uid)
{
    if (mayControl(id))
        return;
    Q_EMIT connectionRefused();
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
    const Caller caller = callerOf(id);
    if (kind == control::REQ_SESSIONS) {
        answerSessions(id, caller, payload);
        return;
    }
    if (kind == control::REQ_POLICY) {
        showPolicy(id, payload);
        return;
    }
    if (kind == control::REQ_MESSAGES && m_messages) {
        reply(id, control::REPLY_MESSAGES, m_messages->listing());
        recordControl(caller, control::commandName(control::Command::Messages), {}, {});
        return;
    }
    if (kind == control::REQ_AUDIT) {
        answerAudit(id, caller, payload);
        return;
    }
    if (kind != control::REQ_SEND) {
        const QByteArray reason = QByteArrayLiteral("unknown control request");
        reply(id, control::REPLY_ERROR, reason);
        recordControl(caller, QStringLiteral("request 0x%1").arg(kind, 2, 16, QLatin1Char('0')), {},
            { { QStringLiteral("ok"), false }, { QStringLiteral("reason"), QString::fromUtf8(reason) } });
        return;
    }
    control::Request request;
    QString command;
    try {
        request = control::Request::decode(payload);
        command = control::commandName(request.command);
        checkAllowed(caller, request);
        if (request.isPlanned() || request.command == control::Command::Schedule) {
            const QString plan = answerSchedule(id, caller, request);
            QJsonObject fields { { QStringLiteral("ok"), true } };
            if (!plan.isEmpty())
                fields.insert(request.isPlanned() ? QStringLiteral("plan") : QStringLiteral("cancel"), plan);
            recordControl(caller, command, request.user, fields);
            return;
        }
        const Clock& clock = Clock::instance();
        const qint64 startNs = clock.monotonicNSecs();
        const Outcome outcome = execute(caller, request);
        logger.info(QStringLiteral("Control: {} for {} reached {} session(s) in {} ms"), command,
            !request.group.isEmpty()     ? QStringLiteral("group ") + untrusted(request.group)
                : request.user.isEmpty() ? QStringLiteral("every user")
                                         : untrusted(request.user),
            outcome.reached, double((clock.monotonicNSecs() - startNs) / 10000) / 100);
        if (outcome.skipped)
            logger.info(QStringLiteral("Control: {} from uid {} skipped {} session(s) of uid 0"), command,
                caller.uid, outcome.skipped);
        QJsonObject fields { { QStringLiteral("reached"), outcome.reached },
            { QStringLiteral("skipped"), outcome.skipped }, { QStringLiteral("ok"), true } };
        if (!request.group.isEmpty())
            fields.insert(QStringLiteral("group"), request.group);
        if (request.command == control::Command::Message)
            fields.insert(QStringLiteral("level"), request.level);
        if (request.seconds >= 0)
            fields.insert(QStringLiteral("seconds"), request.seconds);
        if (request.idle >= 0)
            fields.insert(QStringLiteral("idle"), request.idle);
        if (request.maxSession >= 0)
            fields.insert(QStringLiteral("max_session"), request.maxSession);
        if (request.clear)
            fields.insert(QStringLiteral("clear"), true);
        if (!outcome.messageId.isEmpty())
            fields.insert(QStringLiteral("message"), outcome.messageId);
        recordControl(caller, command, request.user, fields);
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
        recordControl(caller, command, request.user,
            { { QStringLiteral("ok"), false }, { QStringLiteral("reason"), e.message() } });
    }
}

ControlHandler::Outcome ControlHandler::execute(const Caller& caller, const control::Request& request)
{
    const Targets targets = targetsOf(caller, request.user, request.group);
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
        return { extend(caller, ids, request.seconds), targets.skipped };
    case control::Command::Sessions: // requests of their own, refused by decode()
    case control::Command::Messages:
    case control::Command::Audit:
    case control::Command::Schedule: // answered by answerSchedule()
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
    if (!request.group.isEmpty())
        return setGroupPolicy(caller, request, change, targets);
    // The backstop's deadlines follow whatever the store now says.
    const auto changed = qScopeGuard([this] { policiesChanged(); });
    const PolicyStore::Policy before = m_policies.effective(request.user);
    if (request.clear) {
        const PolicyStore::Policy before = m_policies.effective(request.user);
        m_policies.clear(request.user);
        const PolicyStore::Policy after = m_policies.effective(request.user);
        if (after.maxSession != before.maxSession)
            change.maxSession = after.maxSession;
    } else {
        if (!caller.privileged && request.user.isEmpty())
            keepRootsPolicy(change, caller.uid);
        m_policies.apply(request.user, change);
    }
    recordPolicies(policy_audit::changed(request.user, before, m_policies.effective(request.user),
                       request.clear || change.idle, request.clear || change.maxSession),
        qint64(caller.uid));
    return { sendPolicy(ids, bool(change.maxSession)), targets.skipped };
}

int ControlHandler::extend(const Caller& caller, const QList<ServerIPC::ClientId>& ids, qint64 seconds)
{
    // Once per session: two agents of one logind session share its end.
    QSet<QString> extended;
    for (const ServerIPC::ClientId id : ids) {
        const QString key = m_sessions.extensionKey(id);
        const QString user = m_registry.policyUser(id);
        if (extended.contains(key))
            continue;
        extended.insert(key);
        const QString logindSession = m_sessions.logind() ? m_sessions.logind()->sessionOf(id) : QString();
        QJsonObject record { { QStringLiteral("user"), user },
            { QStringLiteral("logind_session"), logindSession.isEmpty() ? QJsonValue() : logindSession },
            { QStringLiteral("seconds"), seconds }, { QStringLiteral("by"), QStringLiteral("admin") },
            { QStringLiteral("caller_uid"), qint64(caller.uid) } };
        if (m_policies.effective(user).maxSession <= 0) {
            record.insert(QStringLiteral("granted"), false);
            record.insert(QStringLiteral("refused"), QStringLiteral("no maximum session to extend"));
            m_audit.record(QStringLiteral("extension"), record);
            continue;
        }
        // The record says what happened: time the session cannot be given
        // (not known to the service, not kept) is refused.
        const QString refused = m_sessions.addTime(id, seconds);
        record.insert(QStringLiteral("granted"), refused.isEmpty());
        if (!refused.isEmpty()) {
            record.insert(QStringLiteral("refused"), refused);
            m_audit.record(QStringLiteral("extension"), record);
            logger.warn(QStringLiteral("Did not extend the session of user {} (session {}) at an admin's "
                                       "request: {}"),
                untrusted(user), key, refused);
            continue;
        }
        m_audit.record(QStringLiteral("extension"), record);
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
    const PolicySections fileBefore = m_policies.file();
    const PolicySections keptBefore = m_policies.runTime();
    m_policies.reload(file);
    // Both layers, each with its own old and new values: what the
    // configuration file says and what velmora-agentctl had kept.
    const QJsonValue reload = QStringLiteral("reload");
    QList<QJsonObject> records;
    for (QJsonObject record : policy_audit::differences(fileBefore, m_policies.file())) {
        record.insert(QStringLiteral("source"), QStringLiteral("file"));
        records.append(record);
    }
    for (QJsonObject record : policy_audit::differences(keptBefore, m_policies.runTime())) {
        record.insert(QStringLiteral("source"), QStringLiteral("set at run time"));
        records.append(record);
    }
    recordPolicies(records, reload);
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
    if (LogindSessions* logind = m_sessions.logind())
        logind->policiesChanged();
}

void ControlHandler::showPolicy(ServerIPC::ClientId id, const QByteArray& payload)
{
    control::PolicyReport report;
    const QString command = control::commandName(control::Command::Policy);
    try {
        report.user = control::PolicyQuery::decode(payload).user;
    } catch (const AgentError& e) {
        reply(id, control::REPLY_ERROR, e.message().toUtf8());
        recordControl(callerOf(id), command, {},
            { { QStringLiteral("show"), true }, { QStringLiteral("ok"), false },
                { QStringLiteral("reason"), e.message() } });
        return;
    }
    recordControl(callerOf(id), command, report.user, { { QStringLiteral("show"), true } });
    const PolicyStore::Explained explained = m_policies.explain(report.user);
    report.idle = explained.idle.seconds;
    report.idleSource = explained.idle.source;
    report.idleOrigin = explained.idle.origin;
    report.maxSession = explained.maxSession.seconds;
    report.maxSessionSource = explained.maxSession.source;
    report.maxSessionOrigin = explained.maxSession.origin;
    report.unreadable = m_policies.unreadableNote();
    reply(id, control::REPLY_POLICY, report.encode());
}

QList<ServerIPC::ClientId> ControlHandler::reachableBy(
    qint64 callerUid, const QString& user, const QString& group, int* skipped) const
{
    const uid_t uid = uid_t(callerUid);
    Targets targets;
    try {
        targets = targetsOf(Caller { uid, uid == 0 || uid == ::geteuid() }, user, group);
    } catch (const AgentError& e) {
        logger.warn(
            QStringLiteral("A planned logoff's group reaches nobody now: {}"), untrusted(e.message()));
    }
    *skipped = targets.skipped;
    return targets.reached;
}

bool ControlHandler::isMember(const QString& user, const QString& group) const
{
    return GroupTargets(m_registry, m_policies).isMember(user, group);
}

namespace {

    control::PlanRow planRow(const LogoffSchedule::Plan& plan)
    {
        control::PlanRow row;
        row.id = plan.id;
        row.at = plan.at.toUTC().toString(Qt::ISODate);
        row.user = plan.user;
        row.group = plan.group;
        row.shutdown = plan.shutdown;
        row.stagesLeft = plan.warnings.mid(plan.warningsGiven);
        row.message = plan.message;
        row.noNewLogins = plan.noNewLogins;
        row.callerUid = plan.callerUid;
        return row;
    }

} // namespace

QString ControlHandler::answerSchedule(
    ServerIPC::ClientId id, const Caller& caller, const control::Request& request)
{
    if (!m_planned)
        throw AgentError(QStringLiteral("planned logoffs are not available"));
    control::ScheduleReport report;
    report.unreadable = m_planned->unreadableNote();
    if (request.isPlanned()) {
        report.action = QStringLiteral("planned");
        report.plans.append(planRow(m_planned->plan(request, qint64(caller.uid), &report.dropped)));
    } else if (!request.cancel.isEmpty()) {
        const std::optional<LogoffSchedule::Plan> plan = m_planned->find(request.cancel);
        if (!plan)
            throw AgentError(QStringLiteral("no planned logoff %1").arg(request.cancel));
        // A member may not undo what only root may set: a plan for root's
        // sessions, or root's plan for everyone, which reaches them too.
        control::Request forUser = request;
        forUser.user = plan->user;
        checkAllowed(caller, forUser);
        const bool byRoot = plan->callerUid == 0 || plan->callerUid == qint64(::geteuid());
        if (!caller.privileged && plan->user.isEmpty() && byRoot)
            throw AgentError(QStringLiteral("planned logoff %1 is root's for everyone, sessions of root "
                                            "included: only root may cancel it")
                                 .arg(request.cancel));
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
    return report.action == QLatin1String("listed") || report.plans.isEmpty() ? QString()
                                                                              : report.plans.first().id;
}

void ControlHandler::reply(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload)
{
    // The tool closes the connection once it has read the reply.
    m_control.send(id, kind, payload);
}

} // namespace agent::linux_platform

namespace agent::linux_platform {

void ControlHandler::recordControl(
    const Caller& caller, const QString& command, const QString& user, QJsonObject fields)
{
    fields.insert(QStringLiteral("caller_uid"), qint64(caller.uid));
    fields.insert(QStringLiteral("caller"), accountName(caller.uid));
    // Unknown when the request could not be read.
    fields.insert(QStringLiteral("command"), command.isEmpty() ? QJsonValue() : QJsonValue(command));
    // No user: every session that announced a login.
    if (!user.isEmpty())
        fields.insert(QStringLiteral("user"), user);
    if (!fields.contains(QStringLiteral("ok")))
        fields.insert(QStringLiteral("ok"), true);
    m_audit.record(QStringLiteral("control"), fields);
}

void ControlHandler::recordPolicies(const QList<QJsonObject>& records, const QJsonValue& callerUid)
{
    for (QJsonObject record : records) {
        record.insert(QStringLiteral("caller_uid"), callerUid);
        m_audit.record(QStringLiteral("policy"), record);
    }
}

void ControlHandler::answerAudit(ServerIPC::ClientId id, const Caller& caller, const QByteArray& payload)
{
    const QString command = control::commandName(control::Command::Audit);
    control::AuditQuery query;
    QDateTime since;
    try {
        query = control::AuditQuery::decode(payload);
        since = QDateTime::fromString(query.since, Qt::ISODateWithMs);
        if (!query.since.isEmpty() && !since.isValid())
            throw AgentError(QStringLiteral("since is not an ISO 8601 time: '%1'").arg(query.since));
    } catch (const AgentError& e) {
        reply(id, control::REPLY_ERROR, e.message().toUtf8());
        recordControl(caller, command, query.user,
            { { QStringLiteral("ok"), false }, { QStringLiteral("reason"), e.message() } });
        return;
    }
    // One frame holds the answer: the newest records, and how many older
    // ones did not fit. The files are opened and read on the reader's
    // thread (queries waiting for it hold no descriptors); the answer and its
    // record come back to the event loop.
    const QString user = query.user;
    m_auditReader.start(QRunnable::create([this, id, caller, user, since] {
        using control::AuditReply;
        AuditLog::Tail tail = AuditLog::tailOf(
            m_audit.snapshot(), since, user, kIpcMaxPayload - AuditReply::kFixed, AuditReply::kPerRecord);
        AuditReply answer { std::move(tail.lines), tail.older };
        QByteArray encoded = answer.encode();
        while (encoded.size() > kIpcMaxPayload && !answer.records.isEmpty()) {
            answer.records.removeFirst();
            ++answer.omitted;
            encoded = answer.encode();
        }
        const qint64 records = answer.records.size();
        QMetaObject::invokeMethod(
            this,
            [this, id, caller, user, since, encoded, records, omitted = answer.omitted] {
                auditAnswered(id, caller, user, since, encoded, records, omitted);
            },
            Qt::QueuedConnection);
    }));
}

void ControlHandler::auditAnswered(ServerIPC::ClientId id, const Caller& caller, const QString& user,
    const QDateTime& since, const QByteArray& encoded, qint64 records, qint64 omitted)
{
    reply(id, control::REPLY_AUDIT, encoded);
    QJsonObject fields { { QStringLiteral("records"), records }, { QStringLiteral("omitted"), omitted } };
    if (since.isValid())
        fields.insert(QStringLiteral("since"), since.toUTC().toString(Qt::ISODateWithMs));
    recordControl(caller, control::commandName(control::Command::Audit), user, fields);
}

} // namespace agent::linux_platform

namespace agent::linux_platform {

void ControlHandler::setPlannedLogoffs(PlannedLogoffs* planned)
{
    m_planned = planned;
    // A planned logoff is a forced end of its targets' sessions.
    m_overview.setPlannedEnds(
        [this](const QString& user) { return m_overview.planEnds(m_planned->plans(), user); });
}

void ControlHandler::answerSessions(ServerIPC::ClientId id, const Caller& caller, const QByteArray& payload)
{
    const QString command = control::commandName(control::Command::Sessions);
    control::SessionsQuery query;
    QJsonObject fields;
    try {
        query = control::SessionsQuery::decode(payload);
        if (!query.group.isEmpty())
            fields.insert(QStringLiteral("group"), query.group);
        if (!query.state.isEmpty())
            fields.insert(QStringLiteral("state"), query.state);
        if (query.endingWithin >= 0)
            fields.insert(QStringLiteral("ending_within"), query.endingWithin);
        const QList<control::SessionRow> rows = m_overview.rows(query);
        fields.insert(QStringLiteral("sessions"), rows.size());
        reply(id, control::REPLY_SESSIONS, control::SessionsReply::encodeWithin(rows, kIpcMaxPayload));
    } catch (const AgentError& e) {
        reply(id, control::REPLY_ERROR, e.message().toUtf8());
        fields.insert(QStringLiteral("ok"), false);
        fields.insert(QStringLiteral("reason"), e.message());
    }
    recordControl(caller, command, query.user, fields);
}

} // namespace agent::linux_platform

namespace agent::linux_platform {

ControlHandler::Outcome ControlHandler::setGroupPolicy(const Caller& caller, const control::Request& request,
    const PolicyStore::Change& change, const Targets& targets)
{
    // A group's policy applies to root where root is a member and has none
    // of its own: that is for root to set.
    const std::optional<accounts::User> root = accounts::userById(0);
    if (!caller.privileged && root
        && GroupTargets(m_registry, m_policies).isMember(root->name, request.group))
        throw AgentError(
            QStringLiteral("permission denied: %1 (uid 0) is a member of group %2, whose policy is "
                           "for root only")
                .arg(root->name, request.group));
    const PolicySections before = m_policies.runTime();
    const auto changed = qScopeGuard([this] { policiesChanged(); });
    if (request.clear)
        m_policies.clearGroup(request.group);
    else
        m_policies.applyGroup(request.group, change);
    recordPolicies(policy_audit::differences(before, m_policies.runTime()), qint64(caller.uid));
    return { sendPolicy(targets.reached, request.clear || bool(change.maxSession)), targets.skipped };
}

} // namespace agent::linux_platform
