#pragma once

#include "control/ControlReplies.h"

#include <QList>
#include <QObject>

namespace agent::control {
struct Request;
} // namespace agent::control

namespace agent::linux_platform {

class LogindSessions;
class SessionHandler;
class SessionRegistry;

// The session commands: the sessions listed (the agents' connections and the
// governed logind sessions without one), and a script, a logoff or a
// disconnect sent to those a request reaches.
class SessionCommands : public QObject
{
    Q_OBJECT

public:
    SessionCommands(SessionHandler& sessions, SessionRegistry& registry, const LogindSessions& logind,
        ControlReplies& replies, QObject* parent = nullptr);

    // REQ_SESSIONS.
    void list(ServerIPC::ClientId id, const ControlCaller& caller);
    // REQ_SEND script, logoff or disconnect; how many sessions took it.
    int send(
        const ControlCaller& caller, const control::Request& request, const QList<ServerIPC::ClientId>& ids);

Q_SIGNALS:
    void sessionsLoggedOff(int sessions);

private:
    int logoff(const ControlCaller& caller, const QList<ServerIPC::ClientId>& ids);

    SessionHandler& m_sessions;
    SessionRegistry& m_registry;
    const LogindSessions& m_logind;
    ControlReplies& m_replies;
};

} // namespace agent::linux_platform
