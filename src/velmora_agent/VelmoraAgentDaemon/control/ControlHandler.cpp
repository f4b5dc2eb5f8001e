/*
 * Takes each request on the control socket from the peer's credentials to a command family. A
 * connection passes through onConnected and its frames through onRequest: an admitted peer goes
 * straight to serve, while another, when polkit is set, goes through askPolkit and polkitDecided
 * and reaches the same serve with its caller marked as delegated. serve picks the family by
 * request kind, and onSend decodes, checks and executes the requests that act on sessions or
 * plans. The start times noted at connect are what the later polkit questions rest on, so those
 * two steps depend on each other.
 */
#include "control/ControlHandler.h"

#include "control/ControlActions.h"
#include "control/PolkitAuthority.h"
#include "ipc/control/ControlAudit.h"
#include "ipc/control/ControlProtocol.h"
#include "ipc/control/MessageReports.h"
#include "log/Logger.h"
#include "schedule/PlannedLogoffs.h"
#include "sessions/SessionAccess.h"
#include "utils/Accounts.h"
#include "utils/Clock.h"
#include "utils/Errors.h"

namespace agent::linux_platform {

// Members are built in the order the header declares them, so m_replies has to stay declared above
// the command families, which are handed a reference to it.
ControlHandler::ControlHandler(ServerIPC& control, SessionHandler& sessions, SessionRegistry& registry,
    LogindSessions& logind, const SessionAccess& access, PolicyStore& policies, AuditLog& audit,
    QObject* parent)
    : QObject(parent)
    , m_control(control)
    , m_access(access)
    , m_auditLog(audit)
    , m_replies(control, audit)
    , m_sessions(sessions, registry, logind, policies, access, m_replies)
    , m_policy(sessions, registry, logind, policies, audit, m_replies)
    , m_messages(control, m_replies)
    , m_schedule(access, m_replies)
    , m_audit(audit, m_replies)
{
    connect(&control, &ServerIPC::clientConnected, this, &ControlHandler::onConnected);
    connect(&control, &ServerIPC::requestReceived, this, &ControlHandler::onRequest);
    // A start time is kept only as long as its connection, so the table does not grow with clients
    // that have left.
    connect(&control, &ServerIPC::clientDisconnected, this,
        [this](ServerIPC::ClientId id) { m_startTimes.remove(id); });
    // These two signals are passed straight on, so listeners need to know only this handler and
    // not the families behind it.
    connect(&m_sessions, &SessionCommands::sessionsLoggedOff, this, &ControlHandler::sessionsLoggedOff);
    connect(&m_messages, &MessageCommands::messagesSent, this, &ControlHandler::messagesSent);
}

// delegated stays false here. Only polkitDecided sets it, on its own copy, so a grant covers one
// request and not the connection.
ControlCaller ControlHandler::callerOf(ServerIPC::ClientId id) const
{
    const uid_t uid = m_control.peerUid(id);
    return ControlCaller { uid, m_access.isPrivileged(uid) };
}

// Asked at connect and again before each request, so a connection that was only left open for
// polkit does not pass for a member's later on.
bool ControlHandler::admitted(ServerIPC::ClientId id) const
{
    return m_access.admits(m_control.peerUid(id), m_control.peerGroups(id));
}

void ControlHandler::setPlannedLogoffs(PlannedLogoffs* planned)
{
    m_planned = planned;
    m_schedule.setPlannedLogoffs(planned);
    // A planned logoff is a forced end of its targets' sessions.
    SessionOverview& overview = m_sessions.overview();
    // The lambda reads m_planned when it is called, not the pointer passed in here, so a later
    // call of setPlannedLogoffs counts for it too. The pointer must be valid whenever the overview
    // is asked for planned ends.
    overview.setPlannedEnds([this, &overview](qint64 uid, const QString& user) {
        return overview.planEnds(m_planned->plans(), uid, user);
    });
}

// Has three ways out: an admitted peer is left alone, with polkit the connection stays open and
// its requests are judged one by one, and without polkit the peer is told why and closed.
void ControlHandler::onConnected(ServerIPC::ClientId id, uint uid)
{
    if (admitted(id))
        return;
    // When the start time cannot be read, nothing is stored and the connection still stays open;
    // askPolkit then refuses its requests for want of an identified process.
    if (m_polkit) {
        // Read now, while the connecting process is surely the peer.
        if (const std::optional<quint64> start = PolkitAuthority::startTimeOf(m_control.peerPid(id)))
            m_startTimes.insert(id, *start);
        return;
    }
    Q_EMIT connectionRefused();
    m_refusals.warn(QStringLiteral("uid %1").arg(uid),
        QStringLiteral("Refused a control connection from uid %1 (pid %2)")
            .arg(uid)
            .arg(m_control.peerPid(id)));
    // The reply is small and written at once, so it is in the socket before the close.
    m_replies.refuse(id,
        m_access.hasControlGroup()
            ? QStringLiteral("permission denied: the control socket is for root and group %1 only")
                  .arg(m_access.controlGroupName())
            : QStringLiteral("permission denied: the control socket is for root only"));
    m_control.disconnectClient(id);
}

// Admission is tested before polkit, so root and members are served without a polkit question even
// when polkit is set.
void ControlHandler::onRequest(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload)
{
    if (admitted(id))
        serve(id, callerOf(id), kind, payload);
    else if (m_polkit)
        askPolkit(id, kind, payload);
    // else refused and closed at connect time
}

// Works out the action and its details, then hands them to polkit. Each way out goes through
// polkitDecided, also the two that never reach polkit, so those refusals are audited and answered
// just like polkit's own.
void ControlHandler::askPolkit(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload)
{
    // Holds copies of all that is needed to serve the request later, since the answer comes
    // through a callback. The two empty members, action and details, are filled in below.
    PolkitRequest request { id, callerOf(id), m_control.peerPid(id), kind, payload, {}, {} };
    using Decision = PolkitAuthority::Decision;
    const std::optional<control_actions::Question> question = control_actions::questionFor(kind, payload);
    if (!question) {
        // The action is still empty at this point, and the audit record shows it as null.
        polkitDecided(request,
            { Decision::Result::Refused,
                QStringLiteral("no polkit action covers this request (it cannot be read)") });
        return;
    }
    // A plan is cancelled for its own user, whoever asks.
    QString targetUser = question->targetUser;
    QString targetGroup = question->targetGroup;
    // When no plan has the given id, the user and group of the question itself are kept.
    if (!question->cancel.isEmpty() && m_planned) {
        if (const std::optional<LogoffSchedule::Plan> plan = m_planned->find(question->cancel)) {
            targetUser = plan->user;
            targetGroup = plan->group;
        }
    }
    QStringList groups;
    try {
        if (!targetUser.isEmpty())
            groups = accounts::groupNamesOf(targetUser);
    } catch (const accounts::AccountError&) {
        // No groups known: a rule that wants one says no.
    }
    // Set before the process is checked, so that the record of a failed identification still names
    // the action and its target.
    request.action = question->action;
    request.details = control_actions::detailsOf(*question, targetUser, groups, targetGroup);
    // Tested with contains because value() would give 0 for a missing entry, and polkit would be
    // asked about a start time nobody read.
    if (!m_startTimes.contains(id)) {
        polkitDecided(request,
            { Decision::Result::Failed,
                QStringLiteral("the calling process (pid %1) could not be identified").arg(request.pid) });
        return;
    }
    // The lambda owns its copy of the request, so several questions can be open at once, even for
    // one connection, without mixing up their payloads.
    m_polkit->check(request.action,
        PolkitAuthority::Subject { request.pid, request.caller.uid, m_startTimes.value(id) }, request.details,
        [this, request](const PolkitAuthority::Decision& decision) { polkitDecided(request, decision); });
}

// The decision is audited first, then the connection is checked, and only then is the request
// served or refused. A caller who left in between thus still has an "authorization" record, but no
// "control" record and no refusal signal.
void ControlHandler::polkitDecided(const PolkitRequest& request, const PolkitAuthority::Decision& decision)
{
    const ControlCaller& caller = request.caller;
    const QJsonValue action = request.action.isEmpty() ? QJsonValue() : QJsonValue(request.action);
    QJsonObject record { { QStringLiteral("caller_uid"), qint64(caller.uid) },
        { QStringLiteral("caller"), accounts::nameOf(caller.uid) },
        { QStringLiteral("pid"), qint64(request.pid) }, { QStringLiteral("action"), action },
        { QStringLiteral("granted"), decision.granted() } };
    // insert replaces an existing key, so the names of the details must differ from the fixed
    // fields above, or a detail would take the place of, say, "granted".
    for (auto it = request.details.cbegin(); it != request.details.cend(); ++it)
        record.insert(it.key(), it.value());
    if (!decision.granted())
        record.insert(QStringLiteral("reason"), decision.reason);
    m_auditLog.record(QStringLiteral("authorization"), record);
    if (m_control.peerUid(request.id) == uid_t(-1))
        return; // the caller left before the answer: nothing is done on its word
    if (decision.granted()) {
        // The caller in the request is const, so the grant is marked on a copy. onSend passes the
        // mark to SessionAccess::refusal; privileged keeps the value callerOf found.
        ControlCaller granted = caller;
        granted.delegated = true;
        serve(request.id, granted, request.kind, request.payload);
        return;
    }
    Q_EMIT connectionRefused();
    m_refusals.warn(QStringLiteral("uid %1").arg(caller.uid),
        QStringLiteral("Refused a control request of uid %1 (pid %2): %3")
            .arg(caller.uid)
            .arg(request.pid)
            .arg(decision.reason));
    const QString reason = QStringLiteral("permission denied: %1").arg(decision.reason);
    m_replies.refuse(request.id, reason);
    // The command is left empty, and so recorded as null, because the payload was not decoded into
    // a request here; the action tells what was wanted. When the details name no target user,
    // value() gives an empty string and the record has no "user".
    m_replies.record(caller, {}, request.details.value(QStringLiteral("target_user")),
        { { QStringLiteral("ok"), false }, { QStringLiteral("reason"), reason },
            { QStringLiteral("action"), action } });
}

// Expects a caller who is already admitted or granted, as it does not test that again. Each branch
// leaves the reply and the record to its handler; only an unknown kind is answered here.
void ControlHandler::serve(
    ServerIPC::ClientId id, const ControlCaller& caller, quint8 kind, const QByteArray& payload)
{
    if (kind == control::REQ_SESSIONS) {
        m_sessions.list(id, caller, payload);
        return;
    }
    if (kind == control::REQ_POLICY) {
        m_policy.show(id, caller, payload);
        return;
    }
    // list uses the message store without a test of its own, so served() has to hold first.
    // Without a store the request falls through to the refusal of unknown kinds below.
    if (kind == control::REQ_MESSAGES && m_messages.served()) {
        m_messages.list(id, caller);
        return;
    }
    if (kind == control::REQ_AUDIT) {
        m_audit.answer(id, caller, payload);
        return;
    }
    if (kind == control::REQ_SEND) {
        onSend(id, caller, payload);
        return;
    }
    const QString reason = QStringLiteral("unknown control request");
    m_replies.refuse(id, reason);
    // The kind is written as two hex digits with a leading zero: 10 is recorded as "request 0x0a".
    m_replies.record(caller, QStringLiteral("request 0x%1").arg(kind, 2, 16, QLatin1Char('0')), {},
        { { QStringLiteral("ok"), false }, { QStringLiteral("reason"), reason } });
}

// Decodes the request, checks the user, then the group, and only then acts, so a request refused
// by these checks has touched no session. Each refusal is thrown as an AgentError and ends in the
// one handler at the bottom, which sends the reply and writes the record.
void ControlHandler::onSend(ServerIPC::ClientId id, const ControlCaller& caller, const QByteArray& payload)
{
    // Declared outside the try so that the handler below can record what was read. If decode
    // throws, both are still empty, and the record has a null command and no user.
    control::Request request;
    QString command;
    try {
        request = control::Request::decode(payload);
        command = control::commandName(request.command);
        // An empty string means allowed; any other text is the reason shown to the caller.
        if (const QString refused
            = m_access.refusal(caller.uid, request.command, request.user, caller.delegated);
            !refused.isEmpty())
            throw AgentError(refused);
        // Comes on top of the check above, not instead of it: a request for a group has to pass
        // both.
        if (!request.group.isEmpty()) {
            if (const QString refused = m_access.groupRefusal(caller.uid, request.command, request.group);
                !refused.isEmpty())
                throw AgentError(refused);
        }
        // A planned request ends here and does not go through execute. ScheduleCommands has the
        // connection's id and sends the reply itself, so only the record is left to write.
        if (request.isPlanned() || request.command == control::Command::Schedule) {
            const QString plan = m_schedule.answer(id, caller, request);
            // The id returned is recorded as "plan" when the request makes a plan and as "cancel"
            // otherwise; an empty id adds neither.
            QJsonObject fields { { QStringLiteral("ok"), true } };
            if (!plan.isEmpty())
                fields.insert(request.isPlanned() ? QStringLiteral("plan") : QStringLiteral("cancel"), plan);
            m_replies.record(caller, command, request.user, fields);
            return;
        }
        const Clock& clock = Clock::instance();
        const qint64 startNs = clock.monotonicNSecs();
        const ControlOutcome outcome = execute(caller, request);
        // The integer division cuts the time to hundredths of a millisecond before it becomes a
        // double: 1234567 ns gives 123, shown as 1.23 ms.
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
        // A negative number means the option was not given, while 0 is a value of its own: seconds
        // of 0 is recorded, seconds of -1 is not. The same holds for the limits below.
        if (request.seconds >= 0)
            fields.insert(QStringLiteral("seconds"), request.seconds);
        if (request.idle >= 0)
            fields.insert(QStringLiteral("idle"), request.idle);
        if (request.maxSession >= 0)
            fields.insert(QStringLiteral("max_session"), request.maxSession);
        if (request.lock >= 0)
            fields.insert(QStringLiteral("lock"), request.lock);
        if (request.maxLocked >= 0)
            fields.insert(QStringLiteral("max_locked"), request.maxLocked);
        if (request.clear)
            fields.insert(QStringLiteral("clear"), true);
        if (!outcome.messageId.isEmpty())
            fields.insert(QStringLiteral("message"), outcome.messageId);
        // Written before any wait for confirmations, so the record does not depend on whether or
        // when the sessions confirm.
        m_replies.record(caller, command, request.user, fields);
        // A wait of 0 also takes this path, as only a negative one means no wait. Only a message
        // has an id, so another command that carries a wait is answered at once below.
        if (request.wait >= 0 && m_messages.served() && !outcome.messageId.isEmpty()) {
            // Answered once the sessions confirmed or the wait is over.
            m_messages.answerWhenConfirmed(id, outcome.messageId, request.wait, outcome.skipped);
            return;
        }
        m_replies.send(
            id, control::REPLY_SENT, control::SentReport { outcome.reached, outcome.skipped }.encode());
    } catch (const AgentError& e) {
        // The reason quotes the caller's own words (a command, a level, a user).
        logger.warn(QStringLiteral("Control: refused a request: {}"), untrusted(e.message()));
        // The caller and the audit get the reason as it stands; only the log line above passes it
        // through untrusted().
        m_replies.refuse(id, e.message());
        m_replies.record(caller, command, request.user,
            { { QStringLiteral("ok"), false }, { QStringLiteral("reason"), e.message() } });
    }
}

// SessionAccess picks the sessions once, and the families work on that list alone. The skipped
// count is only carried along for the reply. An empty list does not stop a policy change: it is
// stored all the same and the outcome says 0 reached.
ControlOutcome ControlHandler::execute(const ControlCaller& caller, const control::Request& request)
{
    const SessionAccess::Targets targets
        = m_access.targets(caller.uid, request.command, request.user, request.group);
    const QList<ServerIPC::ClientId>& ids = targets.reached;
    // There is no default, so a compiler that warns about unhandled enum values points here when a
    // command is added.
    switch (request.command) {
    case control::Command::Message:
        return m_messages.send(caller, request, ids, targets.skipped);
    case control::Command::Script:
    case control::Command::Logoff:
    case control::Command::Disconnect:
        return { m_sessions.send(caller, request, ids), targets.skipped };
    case control::Command::Extend:
        return { m_policy.extend(caller, ids, request.seconds), targets.skipped };
    case control::Command::Policy:
        return { m_policy.set(caller, request, ids), targets.skipped };
    case control::Command::Sessions: // requests of their own, refused by decode()
    case control::Command::Messages:
    case control::Command::Audit:
    case control::Command::Schedule: // answered by ScheduleCommands
        break;
    }
    // Never reached: decode() refuses these commands in a REQ_SEND.
    return { m_policy.set(caller, request, ids), targets.skipped };
}

} // namespace agent::linux_platform
