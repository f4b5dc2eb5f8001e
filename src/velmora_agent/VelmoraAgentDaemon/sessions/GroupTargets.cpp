/*
 * Turns a group name into the connected sessions of its members: the account database says whether
 * the group exists, the policy store who belongs to it, and the registry who is logged in.
 */
#include "sessions/GroupTargets.h"

#include "policy/PolicyStore.h"
#include "sessions/SessionRegistry.h"
#include "utils/Accounts.h"
#include "utils/Errors.h"

namespace agent::linux_platform {

void GroupTargets::checkExists(const QString& group)
{
    bool exists = false;
    try {
        exists = bool(accounts::groupIdByName(group));
    } catch (const accounts::AccountError& e) {
        // Rethrown as AgentError, the type SessionAccess::groupRefusal() catches and turns into
        // its answer.
        throw AgentError(QStringLiteral("cannot look up group %1: %2").arg(group, e.message()));
    }
    if (!exists)
        throw AgentError(QStringLiteral("no such group: %1").arg(group));
}

bool GroupTargets::isMember(const QString& user, const QString& group) const
{
    return !user.isEmpty() && m_policies.groupsOf(user).contains(group);
}

QList<ServerIPC::ClientId> GroupTargets::loggedIn(const QString& group) const
{
    QList<ServerIPC::ClientId> ids;
    // The empty name asks for everyone; membership then filters the list, keeping its order.
    for (const ServerIPC::ClientId id : m_registry.loggedIn(QString())) {
        if (isMember(m_registry.find(id)->userName, group))
            ids.append(id);
    }
    return ids;
}

} // namespace agent::linux_platform
