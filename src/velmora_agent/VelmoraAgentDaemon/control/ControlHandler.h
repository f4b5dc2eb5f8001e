#pragma once

#include "config/Config.h"
#include "control/AuditCommands.h"
#include "control/ControlReplies.h"
#include "control/MessageCommands.h"
#include "control/PolicyCommands.h"
#include "control/PolkitAuthority.h"
#include "control/ScheduleCommands.h"
#include "control/SessionCommands.h"
#include "ipc/server/ServerIPC.h"
#include "log/RateLimiter.h"

#include <QHash>
#include <QMap>
#include <QObject>

namespace agent::control {
struct Request;
} // namespace agent::control

namespace agent::linux_platform {

class AdminMessages;
class AuditLog;
class LogindSessions;
class PlannedLogoffs;
class PolicyStore;
class SessionAccess;
class SessionHandler;
class SessionRegistry;

// Serves velmora-agentctl on the control socket: admits the peer by its
// kernel credentials (uid, gid and supplementary groups at connect time,
// whatever the socket's mode) as SessionAccess rules, refuses what the caller
// may not ask for, and hands each request to its command family (sessions,
// policy, messages, schedule, audit). Their replies all go out through
// ControlReplies.
//
// With a PolkitAuthority (CONTROL_POLKIT), anyone else may connect and each
// of their requests is put to polkit as the action it needs
// (control/ControlActions.h); a granted request is served with the rules of
// a member (never a session of uid 0), scripts included when granted.
class ControlHandler : public QObject
{
    Q_OBJECT

public:
    ControlHandler(ServerIPC& control, SessionHandler& sessions, SessionRegistry& registry,
        LogindSessions& logind, const SessionAccess& access, PolicyStore& policies, AuditLog& audit,
        QObject* parent = nullptr);

    // The configuration's policies replaced and the kept ones read again;
    // each connected session whose policy changed is sent its new one.
    // Returns how many were.
    int reloadPolicies(const PolicySections& file) { return m_policy.reload(file); }

    // Planned logoffs and the schedule are served from here.
    void setPlannedLogoffs(PlannedLogoffs* planned);
    // Every session's state and soonest end, for the listing and the metrics.
    const SessionOverview& overview() const { return m_sessions.overview(); }
    // Callers who are neither root nor members are asked about here, each
    // request on its own; without it they are refused at connect time.
    void setPolkit(PolkitAuthority* polkit) { m_polkit = polkit; }
    // Messages get an id, a history, confirmations and keep times there.
    void setMessages(AdminMessages& messages) { m_messages.setMessages(messages); }

Q_SIGNALS:
    void connectionRefused();
    // A message went to this many sessions, of which delivered took it.
    void messagesSent(int sessions, int delivered);
    void sessionsLoggedOff(int sessions);

private:
    ControlCaller callerOf(ServerIPC::ClientId id) const;
    bool admitted(ServerIPC::ClientId id) const;
    void onConnected(ServerIPC::ClientId id, uint uid);
    void onRequest(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload);
    void serve(ServerIPC::ClientId id, const ControlCaller& caller, quint8 kind, const QByteArray& payload);
    // A request of a caller who is not a member, while polkit is asked about it.
    struct PolkitRequest
    {
        ServerIPC::ClientId id;
        ControlCaller caller;
        pid_t pid;
        quint8 kind;
        QByteArray payload;
        QString action; // empty when no action covers the request
        QMap<QString, QString> details;
    };
    // Puts a request of a caller who is not a member to polkit; served once granted.
    void askPolkit(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload);
    // Records the decision, then serves or refuses the request.
    void polkitDecided(const PolkitRequest& request, const PolkitAuthority::Decision& decision);
    // REQ_SEND: any command but sessions, refused as a whole or sent to the
    // sessions the caller reaches.
    void onSend(ServerIPC::ClientId id, const ControlCaller& caller, const QByteArray& payload);
    ControlOutcome execute(const ControlCaller& caller, const control::Request& request);

    ServerIPC& m_control;
    const SessionAccess& m_access;
    AuditLog& m_auditLog;
    PlannedLogoffs* m_planned = nullptr;
    PolkitAuthority* m_polkit = nullptr;
    // The start time of each connection's process as it connected: what
    // polkit is told the subject is, so a pid taken over later is refused.
    QHash<ServerIPC::ClientId, quint64> m_startTimes;
    RateLimiter m_refusals; // a local user must not flood the log
    ControlReplies m_replies;
    SessionCommands m_sessions;
    PolicyCommands m_policy;
    MessageCommands m_messages;
    ScheduleCommands m_schedule;
    AuditCommands m_audit;
};

} // namespace agent::linux_platform
