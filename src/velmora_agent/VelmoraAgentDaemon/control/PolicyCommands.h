#pragma once

#include "config/Config.h"
#include "control/ControlReplies.h"
#include "policy/PolicyStore.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>

namespace agent::control {
struct Request;
} // namespace agent::control

namespace agent::linux_platform {

class LogindSessions;
class SessionHandler;
class SessionRegistry;

// The policy commands: a policy set or cleared (for a user, a group or
// everyone), shown with where each value comes from, or reloaded from the
// configuration; time added to the sessions' maxima (extend). Each session
// whose policy changed is sent its new one.
class PolicyCommands
{
public:
    PolicyCommands(SessionHandler& sessions, SessionRegistry& registry, LogindSessions& logind,
        PolicyStore& policies, AuditLog& audit, ControlReplies& replies);

    // REQ_SEND policy, to the sessions it reaches; how many took the new policy.
    int set(
        const ControlCaller& caller, const control::Request& request, const QList<ServerIPC::ClientId>& ids);
    // REQ_SEND extend: moves the end of the sessions' maxima by seconds.
    int extend(const ControlCaller& caller, const QList<ServerIPC::ClientId>& ids, qint64 seconds);
    // REQ_POLICY: the policy of a user (or everyone's) and where it comes from.
    void show(ServerIPC::ClientId id, const ControlCaller& caller, const QByteArray& payload);
    // The configuration's policies replaced and the kept ones read again;
    // how many connected sessions were sent a changed policy.
    int reload(const PolicySections& file);

private:
    // policy --group: the group's policy set (or cleared) and kept; its
    // members' sessions sent their new one.
    int setGroup(const ControlCaller& caller, const control::Request& request,
        const PolicyStore::Change& change, const QList<ServerIPC::ClientId>& ids);
    // Keeps root's effective policy as it is before a member changes everyone's.
    void keepRootsPolicy(const PolicyStore::Change& change, uid_t callerUid);
    void recordPolicies(const QList<QJsonObject>& records, const QJsonValue& callerUid);
    // The session book's deadlines follow a change of the policies.
    void policiesChanged();
    int sendPolicy(const QList<ServerIPC::ClientId>& ids, bool maxSessionChanged);

    SessionHandler& m_sessions;
    SessionRegistry& m_registry;
    LogindSessions& m_logind;
    PolicyStore& m_policies;
    AuditLog& m_audit;
    ControlReplies& m_replies;
};

} // namespace agent::linux_platform
