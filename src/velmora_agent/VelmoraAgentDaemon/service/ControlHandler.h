#pragma once

#include "ipc/ServerIPC.h"

#include <QObject>

namespace agent::linux_platform::control {
struct Request;
}

namespace agent::linux_platform {

class PolicyStore;
class SessionHandler;
class SessionRegistry;

// Serves velmora-agentctl on the control socket. Only root (or the user the
// service runs as, who is as powerful as the service) may use it; the peer is
// judged by its kernel credentials, whatever the socket's mode.
class ControlHandler : public QObject
{
    Q_OBJECT

public:
    ControlHandler(ServerIPC& control, SessionHandler& sessions, SessionRegistry& registry,
        PolicyStore& policies, QObject* parent = nullptr);

private:
    void onConnected(ServerIPC::ClientId id, uint uid);
    void onRequest(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload);
    int execute(const control::Request& request);
    void reply(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload);

    ServerIPC& m_control;
    SessionHandler& m_sessions;
    SessionRegistry& m_registry;
    PolicyStore& m_policies;
};

} // namespace agent::linux_platform
