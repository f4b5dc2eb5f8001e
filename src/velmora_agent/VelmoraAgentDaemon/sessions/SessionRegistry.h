#pragma once

#include "ipc/server/ServerIPC.h"

#include <QHash>
#include <QList>
#include <QString>
#include <sys/types.h>

namespace agent::linux_platform {

// The sessions connected to the service: who the kernel says each peer is
// (uid and its account, fixed at connect time) and which user it announced.
class SessionRegistry
{
public:
    using ClientId = ServerIPC::ClientId;

    struct Session
    {
        uid_t uid = uid_t(-1);
        QString account; // the account of uid; empty when it has none
        QString userName; // announced by a login; empty before and after
        qint64 connectedAtMs = 0; // on the monotonic clock
    };

    enum class Announce { Accepted, Refused, Unknown };

    void add(ClientId id, uid_t uid);
    void remove(ClientId id);
    const Session* find(ClientId id) const;
    int count() const { return int(m_sessions.size()); }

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
    bool mayAnnounce(const Session& session, const QString& userName) const;
    QString accountOf(uid_t uid);

    QHash<ClientId, Session> m_sessions;
};

} // namespace agent::linux_platform
