#pragma once

#include "config/Config.h"
#include "control/SessionOverview.h"
#include "ipc/server/ServerIPC.h"
#include "log/RateLimiter.h"
#include "policy/PolicyStore.h"
#include "records/AuditLog.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QThreadPool>
#include <optional>
#include <sys/types.h>

namespace agent::control {
struct Request;
struct SessionRow;
} // namespace agent::control

namespace agent::linux_platform {

class PlannedLogoffs;
class AdminMessages;
class SessionHandler;
class SessionRegistry;

// Serves velmora-agentctl on the control socket. Only root, the user the
// service runs as (who is as powerful as the service) and the members of
// CONTROL_GROUP may use it; the peer is judged by its kernel credentials
// (uid, gid and supplementary groups at connect time), whatever the socket's mode.
//
// A member of CONTROL_GROUP is not root: nothing it sends reaches a session of
// uid 0 (a command for everyone skips those, one for a user of uid 0 is
// refused), it never changes root's policy, and it sends scripts only where
// CONTROL_GROUP_SCRIPTS allows (a script runs as its target user).
class ControlHandler : public QObject
{
    Q_OBJECT

public:
    ControlHandler(ServerIPC& control, SessionHandler& sessions, SessionRegistry& registry,
        PolicyStore& policies, AuditLog& audit, QObject* parent = nullptr);
    // Waits for an audit query being read.
    ~ControlHandler() override;

    // The configuration's policies replaced and the kept ones read again;
    // each connected session whose policy changed is sent its new one.
    // Returns how many were.
    int reloadPolicies(const PolicySections& file);

    // Members of this group may use the control socket too.
    void setControlGroup(gid_t gid, const QString& name);

    // Planned logoffs and the schedule are served from here.
    void setPlannedLogoffs(PlannedLogoffs* planned);
    // Every session's state and soonest end, for the listing and the metrics.
    const SessionOverview& overview() const { return m_overview; }
    // The sessions of user (empty: everyone) a caller of this uid may reach;
    // skipped counts those it may not. The rule of every command, for the
    // planned logoffs carried out later on their caller's word.
    // A group's plan reaches its members as they are at each step; a group
    // gone since reaches nobody.
    QList<ServerIPC::ClientId> reachableBy(
        qint64 callerUid, const QString& user, const QString& group, int* skipped) const;
    // Whether user is a member of group, as the commands resolve it.
    bool isMember(const QString& user, const QString& group) const;
    // Messages get an id, a history, confirmations and keep times there.
    void setMessages(AdminMessages& messages) { m_messages = &messages; }

Q_SIGNALS:
    void connectionRefused();
    // A message went to this many sessions, of which delivered took it.
    void messagesSent(int sessions, int delivered);
    void sessionsLoggedOff(int sessions);

private:
    // Who sent a request, as the kernel says.
    struct Caller
    {
        uid_t uid = uid_t(-1);
        bool privileged = false; // root, or the service's own user
    };
    // The sessions a request goes to and those it may not reach.
    struct Targets
    {
        QList<ServerIPC::ClientId> reached;
        int skipped = 0;
    };
    struct Outcome
    {
        Outcome(int reached, int skipped, const QString& messageId = {})
            : reached(reached)
            , skipped(skipped)
            , messageId(messageId)
        { }
        int reached = 0;
        int skipped = 0;
        QString messageId; // a message's, when one was sent
    };

    bool mayControl(ServerIPC::ClientId id) const;
    Caller callerOf(ServerIPC::ClientId id) const;
    // Throws AgentError when the caller may not send this request at all.
    void checkAllowed(const Caller& caller, const control::Request& request) const;
    // group, when given, in place of user (GroupTargets).
    Targets targetsOf(const Caller& caller, const QString& user, const QString& group = {}) const;
    // Keeps root's effective policy as it is before a member changes everyone's.
    void keepRootsPolicy(const PolicyStore::Change& change, uid_t callerUid);
    void onConnected(ServerIPC::ClientId id, uint uid);
    void onRequest(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload);
    Outcome execute(const Caller& caller, const control::Request& request);
    void showPolicy(ServerIPC::ClientId id, const QByteArray& payload);
    // The sessions reply: the agents' connections and the sessions without
    // one, as the query filters them, within one frame.
    void answerSessions(ServerIPC::ClientId id, const Caller& caller, const QByteArray& payload);
    // policy --group: the group's policy set (or cleared) and kept; its
    // members' sessions sent their new one.
    Outcome setGroupPolicy(const Caller& caller, const control::Request& request,
        const PolicyStore::Change& change, const Targets& targets);
    // The session book's deadlines follow a change of the policies.
    void policiesChanged();
    int sendPolicy(const QList<ServerIPC::ClientId>& ids, bool maxSessionChanged);
    // Moves the end of the sessions' maxima by seconds; sends each its new policy.
    int extend(const Caller& caller, const QList<ServerIPC::ClientId>& ids, qint64 seconds);
    void reply(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload);
    // A planned logoff set, the schedule listed or a plan cancelled: the id of
    // the plan set or cancelled (empty for a listing). Throws AgentError when refused.
    QString answerSchedule(ServerIPC::ClientId id, const Caller& caller, const control::Request& request);

    // The audit trail: who asked for what, and what the service did.
    void recordControl(const Caller& caller, const QString& command, const QString& user, QJsonObject fields);
    void recordPolicies(const QList<QJsonObject>& records, const QJsonValue& callerUid);
    void answerAudit(ServerIPC::ClientId id, const Caller& caller, const QByteArray& payload);
    void auditAnswered(ServerIPC::ClientId id, const Caller& caller, const QString& user,
        const QDateTime& since, const QByteArray& encoded, qint64 records, qint64 omitted);

    ServerIPC& m_control;
    SessionHandler& m_sessions;
    SessionRegistry& m_registry;
    PolicyStore& m_policies;
    AuditLog& m_audit;
    SessionOverview m_overview;
    std::optional<gid_t> m_group;
    QString m_groupName;
    RateLimiter m_refusals; // a local user must not flood the log
    PlannedLogoffs* m_planned = nullptr;
    AdminMessages* m_messages = nullptr;
    // Audit queries read the files on a thread of their own, one at a time:
    // the event loop goes on serving sessions however large the trail.
    QThreadPool m_auditReader;
};

} // namespace agent::linux_platform
