#include "control/SessionCommands.h"

#include "ipc/FrameReader.h"
#include "ipc/control/ControlProtocol.h"
#include "ipc/control/SessionsReport.h"
#include "ipc/session/MessageKinds.h"
#include "log/Logger.h"
#include "logind/LogindSessions.h"
#include "sessions/SessionHandler.h"
#include "sessions/SessionRegistry.h"
#include "utils/Accounts.h"
#include "utils/Errors.h"

namespace agent::linux_platform {

SessionCommands::SessionCommands(SessionHandler& sessions, SessionRegistry& registry,
    const LogindSessions& logind, const PolicyStore& policies, const SessionAccess& access,
    ControlReplies& replies, QObject* parent)
    : QObject(parent)
    , m_sessions(sessions)
    , m_registry(registry)
    , m_replies(replies)
    , m_overview(registry, sessions, logind, policies, access)
{ }

void SessionCommands::list(ServerIPC::ClientId id, const ControlCaller& caller, const QByteArray& payload)
{
    const QString command = control::commandName(control::Command::Sessions);
    control::SessionsQuery query;
    QJsonObject fields;
    try {
        query = control::SessionsQuery::decode(payload);
        if (!query.group.isEmpty())
            fields.insert(QStringLiteral("group"), query.group);
        if (!query.state.isEmpty())
            fields.insert(QStringLiteral("state"), query.state);
        if (query.endingWithin >= 0)
            fields.insert(QStringLiteral("ending_within"), query.endingWithin);
        const QList<control::SessionRow> rows = m_overview.rows(query);
        fields.insert(QStringLiteral("sessions"), rows.size());
        m_replies.send(
            id, control::REPLY_SESSIONS, control::SessionsReply::encodeWithin(rows, kIpcMaxPayload));
    } catch (const AgentError& e) {
        m_replies.refuse(id, e.message());
        fields.insert(QStringLiteral("ok"), false);
        fields.insert(QStringLiteral("reason"), e.message());
    }
    m_replies.record(caller, command, query.user, fields);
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
