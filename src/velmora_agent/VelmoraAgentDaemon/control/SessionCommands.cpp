#include "control/SessionCommands.h"

#include "ipc/control/ControlProtocol.h"
#include "ipc/session/MessageKinds.h"
#include "log/Logger.h"
#include "logind/LogindSessions.h"
#include "sessions/SessionHandler.h"
#include "sessions/SessionRegistry.h"
#include "utils/Accounts.h"
#include "utils/Clock.h"

namespace agent::linux_platform {

SessionCommands::SessionCommands(SessionHandler& sessions, SessionRegistry& registry,
    const LogindSessions& logind, ControlReplies& replies, QObject* parent)
    : QObject(parent)
    , m_sessions(sessions)
    , m_registry(registry)
    , m_logind(logind)
    , m_replies(replies)
{ }

void SessionCommands::list(ServerIPC::ClientId id, const ControlCaller& caller)
{
    // One row per agent connection, then one per governed session without an agent.
    const qint64 now = Clock::instance().monotonicMSecs();
    QList<control::SessionRow> rows;
    for (const ServerIPC::ClientId connection : m_registry.ids())
        rows.append(ControlReplies::sessionRow(connection, *m_registry.find(connection), now));
    for (const SessionBook::Unattended& session : m_logind.withoutAgent())
        rows.append(ControlReplies::sessionRow(session));
    m_replies.send(id, control::REPLY_SESSIONS, control::encodeSessions(rows));
    m_replies.record(caller, control::commandName(control::Command::Sessions), {}, {});
}

int SessionCommands::send(
    const ControlCaller& caller, const control::Request& request, const QList<ServerIPC::ClientId>& ids)
{
    switch (request.command) {
    case control::Command::Script:
        return m_sessions.sendTo(ids, MSG_SCRIPT, request.text.toUtf8());
    case control::Command::Logoff:
        return logoff(caller, ids);
    case control::Command::Disconnect:
        return m_sessions.sendTo(ids, MSG_DISCONNECT, {});
    default:
        return 0; // not a session command: the dispatcher sends none here
    }
}

int SessionCommands::logoff(const ControlCaller& caller, const QList<ServerIPC::ClientId>& ids)
{
    // A logoff loses the session's unsaved work: each one is logged with
    // why and on whose word.
    const QString callerName = accounts::nameOf(caller.uid);
    for (const ServerIPC::ClientId target : ids) {
        const SessionRegistry::Connection* connection = m_registry.find(target);
        logger.info(QStringLiteral("Sending a logoff to session {} of user {} (uid {}): logoff command of "
                                   "uid {} ({})"),
            target,
            connection && !connection->userName.isEmpty() ? untrusted(connection->userName)
                                                          : QStringLiteral("-"),
            connection ? qint64(connection->uid) : -1, caller.uid,
            callerName.isEmpty() ? QStringLiteral("-") : callerName);
    }
    const int reached = m_sessions.sendTo(ids, MSG_LOGOFF, {});
    Q_EMIT sessionsLoggedOff(reached);
    return reached;
}

} // namespace agent::linux_platform
