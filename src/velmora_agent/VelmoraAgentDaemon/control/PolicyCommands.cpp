/*
 * Changes, extends, reloads and shows session policies. A change is stored first, then audited by
 * comparing the values before and after, and then sent to the connected sessions, while the logind
 * side is told to follow the store. set handles one user or everyone and passes groups on to
 * setGroup; reload does the same work for a new configuration file, but sends only to sessions
 * whose policy came out different. The counts returned are sessions that took the message, not
 * policies changed.
 */
#include "control/PolicyCommands.h"

#include "ipc/control/ControlProtocol.h"
#include "ipc/session/MessageKinds.h"
#include "ipc/session/Messages.h"
#include "log/Logger.h"
#include "logind/LogindSessions.h"
#include "policy/PolicyAudit.h"
#include "records/AuditLog.h"
#include "sessions/SessionHandler.h"
#include "sessions/SessionRegistry.h"
#include "utils/Accounts.h"
#include "utils/Errors.h"

#include <QHash>
#include <QScopeGuard>
#include <QSet>

namespace agent::linux_platform {

PolicyCommands::PolicyCommands(SessionHandler& sessions, SessionRegistry& registry, LogindSessions& logind,
    PolicyStore& policies, AuditLog& audit, ControlReplies& replies)
    : m_sessions(sessions)
    , m_registry(registry)
    , m_logind(logind)
    , m_policies(policies)
    , m_audit(audit)
    , m_replies(replies)
{ }

int PolicyCommands::set(
    const ControlCaller& caller, const control::Request& request, const QList<ServerIPC::ClientId>& ids)
{
    // What the admin sets is kept first; a failure to keep it refuses the
    // request and changes nothing.
    PolicyStore::Change change;
    // A negative number means the limit was not given and its field stays unset, while 0 is a
    // value and is passed on to the store.
    if (request.idle >= 0)
        change.idle = request.idle;
    if (request.maxSession >= 0)
        change.maxSession = request.maxSession;
    if (request.lock >= 0)
        change.lock = request.lock;
    if (request.maxLocked >= 0)
        change.maxLocked = request.maxLocked;
    // Leaves before the guard below is set up, as setGroup has its own; otherwise the deadlines
    // would be worked out twice.
    if (!request.group.isEmpty())
        return setGroup(caller, request, change, ids);
    // The backstop's deadlines follow whatever the store now says.
    const auto changed = qScopeGuard([this] { policiesChanged(); });
    // Read before the store is touched, for the audit to compare with. The guard above fires on
    // leaving the method, so after the sessions were sent their policy, and also when the store
    // throws.
    const PolicyStore::Policy before = m_policies.effective(request.user);
    if (request.clear) {
        m_policies.clear(request.user);
        const PolicyStore::Policy after = m_policies.effective(request.user);
        // A clear names no new value, so the maximum is marked as changed only if the effective
        // one moved. If a user's own 3600 gives way to a general 7200, it is marked; if the
        // general one is 3600 too, it is not.
        if (after.maxSession != before.maxSession)
            change.maxSession = after.maxSession;
    } else {
        // Must run before apply: afterwards root's effective values would already be the new ones,
        // and there would be nothing left to keep.
        if (!caller.privileged && request.user.isEmpty())
            keepRootsPolicy(change, caller.uid);
        m_policies.apply(request.user, change);
    }
    recordPolicies(policy_audit::changed(request.user, before, m_policies.effective(request.user),
                       request.clear || change.idle, request.clear || change.maxSession),
        qint64(caller.uid));
    // bool() asks whether a maximum was set, not whether it is above zero, so a new maximum of 0
    // counts as a change too.
    return sendPolicy(ids, bool(change.maxSession));
}

int PolicyCommands::setGroup(const ControlCaller& caller, const control::Request& request,
    const PolicyStore::Change& change, const QList<ServerIPC::ClientId>& ids)
{
    // SessionAccess::groupRefusal already kept a member from a group root
    // belongs to.
    const PolicySections before = m_policies.runTime();
    // As in set, this runs on each way out, also when storing the group's policy throws.
    const auto changed = qScopeGuard([this] { policiesChanged(); });
    if (request.clear)
        m_policies.clearGroup(request.group);
    else
        m_policies.applyGroup(request.group, change);
    // Compares the whole run-time layer, where set compares the effective policy of one user: a
    // group's entry can matter to many users, and what was stored is what gets recorded.
    recordPolicies(policy_audit::differences(before, m_policies.runTime()), qint64(caller.uid));
    // A clear counts as a change of the maximum without a look at each member's value before and
    // after.
    return sendPolicy(ids, request.clear || bool(change.maxSession));
}

void PolicyCommands::keepRootsPolicy(const PolicyStore::Change& change, uid_t callerUid)
{
    // Everyone's policy also applies to root where root has none of its own:
    // root's current values become its own first, so a member's change of
    // everyone's leaves root's sessions as they are.
    const std::optional<accounts::User> root = accounts::userById(0);
    // Without an account for uid 0 there is no name to keep a policy under.
    if (!root)
        return;
    const PolicyStore::Explained now = m_policies.explain(root->name);
    PolicyStore::Change pinned;
    // Pins only a limit that the change touches and that root does not already have as its own. If
    // everyone's idle goes from 900 to 600 and root had the 900 from there, 900 becomes root's own
    // and stays in force.
    if (change.idle && now.idle.source != QLatin1String("user"))
        pinned.idle = now.idle.seconds;
    if (change.maxSession && now.maxSession.source != QLatin1String("user"))
        pinned.maxSession = now.maxSession.seconds;
    if (change.lock && now.lock.source != QLatin1String("user"))
        pinned.lock = now.lock.seconds;
    if (change.maxLocked && now.maxLocked.source != QLatin1String("user"))
        pinned.maxLocked = now.maxLocked.seconds;
    // With nothing to pin, root gets no entry in the store and the audit no record.
    if (!pinned.idle && !pinned.maxSession && !pinned.lock && !pinned.maxLocked)
        return;
    const PolicyStore::Policy before = m_policies.effective(root->name);
    m_policies.apply(root->name, pinned);
    QList<QJsonObject> records = policy_audit::changed(
        root->name, before, m_policies.effective(root->name), bool(pinned.idle), bool(pinned.maxSession));
    // Taken by reference so that the mark lands in the list itself. It tells these records from
    // the change the member asked for, which is recorded afterwards under the same uid.
    for (QJsonObject& record : records)
        record.insert(QStringLiteral("kept_for_root"), true);
    recordPolicies(records, qint64(callerUid));
}

// Returns how many connections took the policy message, not how many sessions got more time. Two
// agents of one session give one extension and one record, but can count as 2 reached.
int PolicyCommands::extend(const ControlCaller& caller, const QList<ServerIPC::ClientId>& ids, qint64 seconds)
{
    // Once per session: two agents of one logind session share its end.
    QSet<QString> extended;
    for (const ServerIPC::ClientId id : ids) {
        const QString key = m_sessions.extensionKey(id);
        const QString user = m_registry.policyUser(id);
        if (extended.contains(key))
            continue;
        // Noted before the attempt, so a refusal also counts as done: a second agent of the same
        // session neither tries again nor adds another record.
        extended.insert(key);
        const QString logindSession = m_registry.logindSessionOf(id);
        QJsonObject record { { QStringLiteral("user"), user },
            { QStringLiteral("logind_session"), logindSession.isEmpty() ? QJsonValue() : logindSession },
            { QStringLiteral("seconds"), seconds }, { QStringLiteral("by"), QStringLiteral("admin") },
            { QStringLiteral("caller_uid"), qint64(caller.uid) } };
        // A maximum of 0 or less means the session has no end that could be moved. It is recorded
        // as refused, and the loop goes on with the other sessions.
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
    // All the ids get the message, including second agents and refused sessions. The flag is false
    // because the extension changes the time of one session, not the maximum in the policy.
    return sendPolicy(ids, false);
}

int PolicyCommands::sendPolicy(const QList<ServerIPC::ClientId>& ids, bool maxSessionChanged)
{
    // The whole effective policy goes out, since a session drops its idle
    // limit when "idle" is absent from the mapping.
    int reached = 0;
    for (const ServerIPC::ClientId id : ids) {
        // Built anew for each session, as the sessions in the list can belong to users with
        // different policies.
        const PolicyMessage message = m_sessions.policyFor(id, maxSessionChanged);
        if (m_sessions.sendTo({ id }, MSG_INFORMATION, message.encode()))
            ++reached;
    }
    return reached;
}

// The order matters: the old values are copied first, then the store is reloaded, the differences
// are audited, the deadlines are updated, and the sessions hear of it last.
int PolicyCommands::reload(const PolicySections& file)
{
    // Every connected session's policy before and after: only those whose
    // policy changed hear of it.
    QHash<ServerIPC::ClientId, PolicyStore::Policy> before;
    for (const ServerIPC::ClientId id : m_registry.ids())
        before.insert(id, m_policies.effective(m_registry.policyUser(id)));
    // Both layers are copied by value, since the reload replaces what the store holds and nothing
    // would be left to compare with.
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
    // No caller stands behind a reload, so "caller_uid" holds the text "reload" where other
    // records have a number.
    recordPolicies(records, reload);
    policiesChanged();
    int reached = 0;
    // A session whose idle limit went from 600 to 900 is sent its policy with the flag false; the
    // flag is true only when the maximum itself differs.
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        const PolicyStore::Policy after = m_policies.effective(m_registry.policyUser(it.key()));
        if (after != it.value())
            reached += sendPolicy({ it.key() }, after.maxSession != it->maxSession);
    }
    return reached;
}

void PolicyCommands::policiesChanged()
{
    m_logind.policiesChanged();
}

// Only reads the store. A payload that cannot be decoded is refused and recorded without a user,
// as none could be read from it.
void PolicyCommands::show(ServerIPC::ClientId id, const ControlCaller& caller, const QByteArray& payload)
{
    control::PolicyReport report;
    const QString command = control::commandName(control::Command::Policy);
    try {
        report.user = control::PolicyQuery::decode(payload).user;
    } catch (const AgentError& e) {
        m_replies.refuse(id, e.message());
        m_replies.record(caller, command, {},
            { { QStringLiteral("show"), true }, { QStringLiteral("ok"), false },
                { QStringLiteral("reason"), e.message() } });
        return;
    }
    // No "ok" is given, so ControlReplies::record adds it as true.
    m_replies.record(caller, command, report.user, { { QStringLiteral("show"), true } });
    const PolicyStore::Explained explained = m_policies.explain(report.user);
    // Each limit is reported with its source and origin, so the reader can see which layer decided
    // it and not just the value in force.
    report.idle = explained.idle.seconds;
    report.idleSource = explained.idle.source;
    report.idleOrigin = explained.idle.origin;
    report.maxSession = explained.maxSession.seconds;
    report.maxSessionSource = explained.maxSession.source;
    report.maxSessionOrigin = explained.maxSession.origin;
    report.lock = explained.lock.seconds;
    report.lockSource = explained.lock.source;
    report.lockOrigin = explained.lock.origin;
    report.maxLocked = explained.maxLocked.seconds;
    report.maxLockedSource = explained.maxLocked.source;
    report.maxLockedOrigin = explained.maxLocked.origin;
    report.unreadable = m_policies.unreadableNote();
    m_replies.send(id, control::REPLY_POLICY, report.encode());
}

// The uid is a JSON value and not a uid_t, so that reload can pass a text. Each record is copied
// before the field is added, and an empty list writes nothing.
void PolicyCommands::recordPolicies(const QList<QJsonObject>& records, const QJsonValue& callerUid)
{
    for (QJsonObject record : records) {
        record.insert(QStringLiteral("caller_uid"), callerUid);
        m_audit.record(QStringLiteral("policy"), record);
    }
}

} // namespace agent::linux_platform
