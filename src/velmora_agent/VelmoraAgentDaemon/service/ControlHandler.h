#pragma once

#include "config/Config.h"
#include "ipc/ServerIPC.h"
#include "log/RateLimiter.h"

#include <QObject>
#include <optional>
#include <sys/types.h>

namespace agent::linux_platform::control {
struct Request;
}

namespace agent::linux_platform {

class PolicyStore;
class SessionHandler;
class SessionRegistry;

// Serves velmora-agentctl on the control socket. Only root, the user the
// service runs as (who is as powerful as the service) and the members of
// CONTROL_GROUP may use it; the peer is judged by its kernel credentials
// (uid, gid and supplementary groups at connect time), whatever the socket's mode.
class ControlHandler : public QObject
{
    Q_OBJECT

public:
    ControlHandler(ServerIPC& control, SessionHandler& sessions, SessionRegistry& registry,
        PolicyStore& policies, QObject* parent = nullptr);

    // The configuration's policies replaced and the kept ones read again;
    // each connected session whose policy changed is sent its new one.
    // Returns how many were.
    int reloadPolicies(const PolicySections& file);

    // Members of this group may use the control socket too.
    void setControlGroup(gid_t gid, const QString& name);

private:
    bool mayControl(ServerIPC::ClientId id) const;
    void onConnected(ServerIPC::ClientId id, uint uid);
    void onRequest(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload);
    int execute(const control::Request& request);
    void showPolicy(ServerIPC::ClientId id, const QByteArray& payload);
    int sendPolicy(const QList<ServerIPC::ClientId>& ids, bool maxSessionChanged);
    void reply(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload);

    ServerIPC& m_control;
    SessionHandler& m_sessions;
    SessionRegistry& m_registry;
    PolicyStore& m_policies;
    std::optional<gid_t> m_group;
    QString m_groupName;
    RateLimiter m_refusals; // a local user must not flood the log
};

} // namespace agent::linux_platform
