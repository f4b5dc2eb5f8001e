#pragma once

#include "ipc/server/ServerIPC.h"

#include <QHash>
#include <QList>
#include <QString>
#include <sys/types.h>

namespace agent::linux_platform {

// The tray agents' connections to the service: who the kernel says each peer
// is (uid and its account, fixed at connect time), which user it announced
// and, once logind told, the logind session it runs in.
class SessionRegistry
{
public:
    using ClientId = ServerIPC::ClientId;

    struct Connection
    {
        uid_t uid = uid_t(-1);
        QString account; // the account of uid; empty when it has none
        QString userName; // announced by a login; empty before and after
        qint64 connectedAtMs = 0; // on the monotonic clock
        QString logindSession; // once resolved (LogindSessions); empty before or when none
    };

    enum class Announce { Accepted, Refused, Unknown };

    void add(ClientId id, uid_t uid);
    void remove(ClientId id);
    const Connection* find(ClientId id) const;
    // The connection's logind session as LogindSessions resolved it.
    void setLogindSession(ClientId id, const QString& logindSession);
    // Empty for a connection not (yet) known to be in one.
    QString logindSessionOf(ClientId id) const;
    int count() const { return int(m_connections.size()); }

    // A peer may announce only its own account; root may announce anyone.
    Announce login(ClientId id, const QString& userName);
    // Same rule; the session no longer counts as logged in as that user.
    Announce logout(ClientId id, const QString& userName);

    // Sessions that announced a login as user, or as anyone when user is empty.
    QList<ClientId> loggedIn(const QString& user) const;
    // The user whose policy applies to a session: the announced one, else the
    // account of its uid (a tray agent asks before it logs in).
    QString policyUser(ClientId id) const;

    // Every connected session's id, in order.
    QList<ClientId> ids() const;

private:
    bool mayAnnounce(const Connection& connection, const QString& userName) const;
    QString accountOf(uid_t uid);

    QHash<ClientId, Connection> m_connections;
};

} // namespace agent::linux_platform
