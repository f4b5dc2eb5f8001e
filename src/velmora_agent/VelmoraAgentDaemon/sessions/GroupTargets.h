#pragma once

#include "ipc/server/ServerIPC.h"

#include <QList>
#include <QString>

namespace agent::linux_platform {

class PolicyStore;
class SessionRegistry;

// A group as the target of an admin's command: the sessions whose announced
// user is a member, primary or supplementary, as the policy resolves the
// user's groups for its [group:NAME] sections. Resolved when the command
// runs: who joins or leaves the group later is reached or not by the next one.
class GroupTargets
{
public:
    GroupTargets(const SessionRegistry& registry, const PolicyStore& policies)
        : m_registry(registry)
        , m_policies(policies)
    { }

    // Throws AgentError naming the group when the account database has no
    // such group (or cannot say): nothing is sent then.
    static void checkExists(const QString& group);
    // Whether user is a member of group.
    bool isMember(const QString& user, const QString& group) const;
    // The sessions that announced a login of a member, in order.
    QList<ServerIPC::ClientId> loggedIn(const QString& group) const;

private:
    const SessionRegistry& m_registry;
    const PolicyStore& m_policies;
};

} // namespace agent::linux_platform
