#include "sessions/SessionAccess.h"

#include "sessions/SessionRegistry.h"
#include "utils/Accounts.h"

namespace agent::linux_platform {

SessionAccess::SessionAccess(const SessionRegistry& registry, const Options& options, AccountLookup uidOf)
    : m_registry(registry)
    , m_options(options)
    , m_uidOf(std::move(uidOf))
{ }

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
    if (command == control::Command::Script && !granted && !m_options.membersSendScripts)
        return QStringLiteral(
            "permission denied: members of group %1 may not send scripts (CONTROL_GROUP_SCRIPTS is off)")
            .arg(m_options.controlGroupName);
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

SessionAccess::Targets SessionAccess::targets(
    qint64 callerUid, control::Command command, const QString& user) const
{
    Targets targets;
    for (const ClientId id : m_registry.loggedIn(user)) {
        const SessionRegistry::Connection* session = m_registry.find(id);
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
    return session && !session->userName.isEmpty()
        && reaches(callerUid, command, Target { session->uid, session->userName });
}

} // namespace agent::linux_platform
