#pragma once

#include "control/ControlReplies.h"
#include "control/SessionOverview.h"

#include <QList>
#include <QObject>

namespace agent::control {
struct Request;
} // namespace agent::control

namespace agent::linux_platform {

class LogindSessions;
class PolicyStore;
class SessionAccess;
class SessionHandler;
class SessionRegistry;

// The session commands: the sessions listed (the agents' connections and the
// governed logind sessions without one, with their states and soonest ends,
// as the query filters them), and a script, a logoff or a
// disconnect sent to those a request reaches.
class SessionCommands : public QObject
{
    Q_OBJECT

public:
    SessionCommands(SessionHandler& sessions, SessionRegistry& registry, const LogindSessions& logind,
        const PolicyStore& policies, const SessionAccess& access, ControlReplies& replies,
        QObject* parent = nullptr);

    // REQ_SESSIONS: the rows the query asks for, within one frame.
    void list(ServerIPC::ClientId id, const ControlCaller& caller, const QByteArray& payload);
    // Every session's state and soonest end, for the listing and the metrics.
    SessionOverview& overview() { return m_overview; }
    const SessionOverview& overview() const { return m_overview; }
    // REQ_SEND script, logoff or disconnect; how many sessions took it.
    int send(
        const ControlCaller& caller, const control::Request& request, const QList<ServerIPC::ClientId>& ids);

Q_SIGNALS:
    void sessionsLoggedOff(int sessions);

private:
    int logoff(const ControlCaller& caller, const QList<ServerIPC::ClientId>& ids);

    SessionHandler& m_sessions;
    SessionRegistry& m_registry;
    ControlReplies& m_replies;
    SessionOverview m_overview;
};

} // namespace agent::linux_platform
