#include "SessionHandler.h"

#include "LogindSessions.h"
#include "PolicyStore.h"
#include "SessionRegistry.h"
#include "ipc/MessageKinds.h"
#include "log/Logger.h"

namespace agent::linux_platform {

SessionHandler::SessionHandler(
    ServerIPC& server, SessionRegistry& registry, PolicyStore& policies, QObject* parent)
    : QObject(parent)
    , m_server(server)
    , m_registry(registry)
    , m_policies(policies)
{
    connect(&server, &ServerIPC::clientConnected, this, &SessionHandler::onConnected);
    connect(&server, &ServerIPC::requestReceived, this, &SessionHandler::onRequest);
    connect(&server, &ServerIPC::clientDisconnected, this, &SessionHandler::onDisconnected);
}

int SessionHandler::sendTo(const QList<ServerIPC::ClientId>& ids, quint8 kind, const QByteArray& payload)
{
    int reached = 0;
    for (const ServerIPC::ClientId id : ids) {
        if (m_server.send(id, kind, payload))
            ++reached;
    }
    return reached;
}

PolicyMessage SessionHandler::policyFor(ServerIPC::ClientId id, bool dropMaximum) const
{
    auto policy = m_policies.effective(m_registry.policyUser(id));
    if (m_logind)
        policy = m_logind->fromSessionStart(id, policy);
    return PolicyStore::information(policy, dropMaximum);
}

void SessionHandler::onConnected(ServerIPC::ClientId id, uint uid)
{
    m_registry.add(id, uid_t(uid));
    logger.debug(QStringLiteral("Session {} connected (uid {})"), id, uid);
    if (m_logind)
        m_logind->agentConnected(id, m_server.peerPid(id));
}

void SessionHandler::onRequest(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload)
{
    switch (kind) {
    case REQ_INFORMATION:
        // The answer waits (briefly) until logind has said which session the peer is in.
        if (m_logind)
            m_logind->whenResolved(
                id, [this, id] { m_server.send(id, MSG_INFORMATION, policyFor(id).encode()); });
        else
            m_server.send(id, MSG_INFORMATION, policyFor(id).encode());
        break;
    case REQ_LOGIN:
        announce(id, true, payload);
        break;
    case REQ_LOGOUT:
        announce(id, false, payload);
        break;
    default:
        logger.warn(QStringLiteral("Session {} sent an unknown request kind {}; closing it"), id, int(kind));
        m_server.disconnectClient(id);
        break;
    }
}

void SessionHandler::onDisconnected(ServerIPC::ClientId id)
{
    if (const SessionRegistry::Session* session = m_registry.find(id))
        logger.debug(QStringLiteral("Session {} closed (uid {})"), id, session->uid);
    if (m_logind)
        m_logind->agentDisconnected(id);
    m_registry.remove(id);
}

void SessionHandler::announce(ServerIPC::ClientId id, bool login, const QByteArray& payload)
{
    const QString userName = QString::fromUtf8(payload);
    const auto result = login ? m_registry.login(id, userName) : m_registry.logout(id, userName);
    const SessionRegistry::Session* session = m_registry.find(id);
    if (!session)
        return;
    if (result == SessionRegistry::Announce::Refused) {
        m_refusals.warn(QStringLiteral("uid %1").arg(session->uid),
            format(QStringLiteral("Refused {} of user {} from uid {} (account {}), session {}"),
                login ? QStringLiteral("login") : QStringLiteral("logout"), untrusted(userName), session->uid,
                session->account.isEmpty() ? QStringLiteral("-") : session->account, id));
        return;
    }
    m_connectionLines.info(QStringLiteral("uid %1").arg(session->uid),
        format(QStringLiteral("{} of user {} (uid {}), session {}"),
            login ? QStringLiteral("Login") : QStringLiteral("Logout"), untrusted(userName), session->uid,
            id));
}

} // namespace agent::linux_platform
