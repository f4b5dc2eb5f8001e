/*
 * Decides which sessions a control caller's command may touch, in two steps. refusal() and
 * groupRefusal() turn down a whole command with a text for the caller; reaches() then leaves out
 * single sessions that belong to uid 0. Privileged callers pass both, except that an unknown group
 * is refused to them too. decide() joins the steps for one session, while targets() applies only
 * the second to the registry's sessions, so the refusal has to be asked separately. Groups work as
 * targets only after setGroups().
 */
#include "sessions/SessionAccess.h"

#include "sessions/GroupTargets.h"
#include "sessions/SessionRegistry.h"
#include "utils/Accounts.h"
#include "utils/Errors.h"

namespace agent::linux_platform {

SessionAccess::SessionAccess(const SessionRegistry& registry, const Options& options, AccountLookup uidOf)
    : m_registry(registry)
    , m_options(options)
    , m_uidOf(std::move(uidOf))
{ }

// An unknown name gives no uid, which isRootAccount() takes as not root; a failed lookup throws
// through here and is caught there.
SessionAccess::AccountLookup SessionAccess::systemAccounts()
{
    return [](const QString& name) -> std::optional<uid_t> {
        if (const std::optional<accounts::User> account = accounts::userByName(name))
            return account->uid;
        return std::nullopt;
    };
}

void SessionAccess::setControlGroup(gid_t gid, const QString& name)
{
    m_options.controlGroup = gid;
    m_options.controlGroupName = name;
}

bool SessionAccess::isPrivileged(qint64 uid) const
{
    // Compared as qint64, so a caller uid of -1 does not match an unset serviceUid, which widens
    // to 4294967295.
    return uid == 0 || uid == qint64(m_options.serviceUid);
}

bool SessionAccess::admits(uid_t uid, const QList<gid_t>& groups) const
{
    return isPrivileged(uid) || (m_options.controlGroup && groups.contains(*m_options.controlGroup));
}

bool SessionAccess::isRootAccount(const QString& user) const
{
    try {
        const std::optional<uid_t> uid = m_uidOf(user);
        return uid && *uid == 0;
    } catch (const accounts::AccountError&) {
        return true;
    }
}

QString SessionAccess::refusal(
    qint64 callerUid, control::Command command, const QString& user, bool granted) const
{
    if (isPrivileged(callerUid))
        return {};
    // A polkit grant lifts only this check; the one for uid 0 below ignores it.
    if (command == control::Command::Script && !granted && !m_options.membersSendScripts)
        return QStringLiteral(
            "permission denied: members of group %1 may not send scripts (CONTROL_GROUP_SCRIPTS is off)")
            .arg(m_options.controlGroupName);
    // An empty user means everyone and is not refused here: reaches() skips root's sessions one by
    // one instead.
    if (!user.isEmpty() && isRootAccount(user))
        return QStringLiteral(
            "permission denied: the sessions and the policy of %1 (uid 0) are for root only")
            .arg(user);
    return {};
}

QString SessionAccess::cancelRefusal(
    qint64 callerUid, const QString& planUser, qint64 planCallerUid, const QString& planId) const
{
    // A member may not undo what only root may set: a plan for root's
    // sessions, or root's plan for everyone, which reaches them too.
    if (const QString refused = refusal(callerUid, control::Command::Schedule, planUser); !refused.isEmpty())
        return refused;
    // For example, uid 1000 may cancel a plan for everyone set by uid 1001, but not one set by uid
    // 0.
    if (!isPrivileged(callerUid) && planUser.isEmpty() && isPrivileged(planCallerUid))
        return QStringLiteral(
            "planned logoff %1 is root's for everyone, sessions of root included: only root may cancel it")
            .arg(planId);
    return {};
}

bool SessionAccess::reaches(qint64 callerUid, control::Command /*command*/, const Target& target) const
{
    // A root tray agent may announce any user name, so the connection's own
    // uid decides as well as the name.
    return isPrivileged(callerUid) || (target.uid != 0 && !isRootAccount(target.user));
}

SessionAccess::Verdict SessionAccess::decide(
    qint64 callerUid, control::Command command, const QString& user, const Target& target) const
{
    if (!refusal(callerUid, command, user).isEmpty())
        return Verdict::Refused;
    return reaches(callerUid, command, target) ? Verdict::Reached : Verdict::Skipped;
}

QString SessionAccess::groupRefusal(qint64 callerUid, control::Command command, const QString& group) const
{
    // Asked before the privileged check, like the group's existence, so root too gets a text
    // instead of a command that reaches no one.
    if (!m_groups)
        return QStringLiteral("groups are not targets of this service");
    try {
        GroupTargets::checkExists(group);
    } catch (const AgentError& e) {
        return e.message();
    }
    // A group's policy applies to root where root is a member and has none
    // of its own: that is for root to set.
    if (command != control::Command::Policy || isPrivileged(callerUid))
        return {};
    const std::optional<accounts::User> root = accounts::userById(0);
    // Membership is resolved by name, so uid 0 is first turned into its account name, which need
    // not be "root".
    if (root && m_groups->isMember(root->name, group))
        return QStringLiteral("permission denied: %1 (uid 0) is a member of group %2, whose policy is "
                              "for root only")
            .arg(root->name, group);
    return {};
}

bool SessionAccess::isMember(const QString& user, const QString& group) const
{
    return m_groups && m_groups->isMember(user, group);
}

SessionAccess::Targets SessionAccess::targets(
    qint64 callerUid, control::Command command, const QString& user, const QString& group) const
{
    Targets targets;
    if (!group.isEmpty()) {
        if (!m_groups)
            throw AgentError(QStringLiteral("groups are not targets of this service"));
        GroupTargets::checkExists(group);
    }
    // A given group takes precedence, and user is then not looked at.
    const QList<ClientId> candidates
        = group.isEmpty() ? m_registry.loggedIn(user) : m_groups->loggedIn(group);
    for (const ClientId id : candidates) {
        const SessionRegistry::Connection* session = m_registry.find(id);
        // With three sessions, one of them of uid 0, a member reaches two and skips one, while
        // root reaches all three. A connection the registry no longer finds counts as skipped.
        if (session && reaches(callerUid, command, Target { session->uid, session->userName }))
            targets.reached.append(id);
        else
            ++targets.skipped;
    }
    return targets;
}

bool SessionAccess::reaches(qint64 callerUid, control::Command command, ClientId connection) const
{
    const SessionRegistry::Connection* session = m_registry.find(connection);
    // A connection that has announced no user is not reached, even by root.
    return session && !session->userName.isEmpty()
        && reaches(callerUid, command, Target { session->uid, session->userName });
}

} // namespace agent::linux_platform
