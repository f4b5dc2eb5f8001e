#include "ControlHandler.h"

#include "LogindSessions.h"
#include "PolicyStore.h"
#include "SessionHandler.h"
#include "SessionRegistry.h"
#include "ipc/ControlProtocol.h"
#include "ipc/MessageKinds.h"
#include "ipc/Messages.h"
#include "ipc/pickle/Pickle.h"
#include "log/Logger.h"
#include "utils/Errors.h"

#include <QElapsedTimer>
#include <unistd.h>

namespace agent::linux_platform {

ControlHandler::ControlHandler(ServerIPC& control, SessionHandler& sessions, SessionRegistry& registry,
    PolicyStore& policies, QObject* parent)
    : QObject(parent)
    , m_control(control)
    , m_sessions(sessions)
    , m_registry(registry)
    , m_policies(policies)
{
    connect(&control, &ServerIPC::clientConnected, this, &ControlHandler::onConnected);
    connect(&control, &ServerIPC::requestReceived, this, &ControlHandler::onRequest);
}

void ControlHandler::onConnected(ServerIPC::ClientId id, uint uid)
{
    if (uid == 0 || uid == ::geteuid())
        return;
    logger.warn(QStringLiteral("Refused a control connection from uid {}"), uid);
    // The reply is small and written at once, so it is in the socket before the close.
    reply(id, control::REPLY_ERROR,
        QByteArrayLiteral("permission denied: the control socket is for root only"));
    m_control.disconnectClient(id);
}

void ControlHandler::onRequest(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload)
{
    const uid_t uid = m_control.peerUid(id);
    if (uid != 0 && uid != ::geteuid())
        return; // refused and closed at connect time
    if (kind == control::REQ_SESSIONS) {
        QList<control::SessionRow> rows = m_registry.describe();
        if (const LogindSessions* logind = m_sessions.logind())
            logind->addTo(rows);
        reply(id, control::REPLY_SESSIONS, control::encodeSessions(rows));
        return;
    }
    if (kind != control::REQ_SEND) {
        reply(id, control::REPLY_ERROR, QByteArrayLiteral("unknown control request"));
        return;
    }
    try {
        const control::Request request = control::Request::decode(payload);
        QElapsedTimer clock;
        clock.start();
        const int reached = execute(request);
        logger.info(QStringLiteral("Control: {} for {} reached {} session(s) in {} ms"), request.command,
            request.user.isEmpty() ? QStringLiteral("every user") : request.user, reached,
            double(clock.nsecsElapsed() / 10000) / 100);
        reply(id, control::REPLY_SENT, pickle::dumps({ { QStringLiteral("reached"), reached } }));
    } catch (const AgentError& e) {
        logger.warn(QStringLiteral("Control: refused a request: {}"), e.message());
        reply(id, control::REPLY_ERROR, e.message().toUtf8());
    }
}

int ControlHandler::execute(const control::Request& request)
{
    const QList<ServerIPC::ClientId> targets = m_registry.loggedIn(request.user);
    const QString& command = request.command;
    if (command == QLatin1String("message"))
        return m_sessions.sendTo(targets, MSG_MESSAGE, UserMessage { request.level, request.text }.encode());
    if (command == QLatin1String("script"))
        return m_sessions.sendTo(targets, MSG_SCRIPT, request.text.toUtf8());
    if (command == QLatin1String("logoff"))
        return m_sessions.sendTo(targets, MSG_LOGOFF, {});
    if (command == QLatin1String("disconnect"))
        return m_sessions.sendTo(targets, MSG_DISCONNECT, {});
    // policy: the whole effective policy goes out, since a session drops its
    // idle limit when "idle" is absent from the mapping.
    PolicyStore::Change change;
    if (request.idle >= 0)
        change.idle = request.idle;
    if (request.maxSession >= 0)
        change.maxSession = request.maxSession;
    m_policies.apply(request.user, change);
    int reached = 0;
    for (const ServerIPC::ClientId id : targets) {
        PolicyMessage message = m_sessions.policyFor(id);
        // A session keeps its old maximum when "maxSession" is absent, so a
        // maximum the admin switched off goes out as 0.
        if (change.maxSession && !message.maxSession)
            message.maxSession = 0;
        if (m_sessions.sendTo({ id }, MSG_INFORMATION, message.encode()))
            ++reached;
    }
    return reached;
}

void ControlHandler::reply(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload)
{
    // The tool closes the connection once it has read the reply.
    m_control.send(id, kind, payload);
}

} // namespace agent::linux_platform
