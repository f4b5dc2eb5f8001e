/*
 * Keeps one entry per agent connection: the peer's uid, its account name, the user logged in and
 * the connection time. add must come before login or logout, which otherwise answer Unknown. The
 * account is fixed at add and decides which names the peer may announce; userName is empty until a
 * login is accepted and again after the matching logout.
 */
#include "SessionRegistry.h"

#include "ipc/PeerCredentials.h"

#include <algorithm>

namespace agent::linux_platform {

SessionRegistry::SessionRegistry()
{
    m_clock.start();
}

void SessionRegistry::add(ClientId id, uid_t uid)
{
    m_sessions.insert(id, Session { uid, accountOf(uid), QString(), m_clock.elapsed() });
}

void SessionRegistry::remove(ClientId id)
{
    m_sessions.remove(id);
}

// The pointer leads into m_sessions, so don't keep it across an add or remove.
const SessionRegistry::Session* SessionRegistry::find(ClientId id) const
{
    const auto it = m_sessions.constFind(id);
    return it == m_sessions.constEnd() ? nullptr : &*it;
}

SessionRegistry::Announce SessionRegistry::login(ClientId id, const QString& userName)
{
    const auto it = m_sessions.find(id);
    if (it == m_sessions.end())
        return Announce::Unknown;
    if (!mayAnnounce(*it, userName))
        return Announce::Refused;
    it->userName = userName;
    return Announce::Accepted;
}

SessionRegistry::Announce SessionRegistry::logout(ClientId id, const QString& userName)
{
    const auto it = m_sessions.find(id);
    if (it == m_sessions.end())
        return Announce::Unknown;
    if (!mayAnnounce(*it, userName))
        return Announce::Refused;
    // A permitted logout of a name that isn't logged in is still Accepted but changes nothing: uid
    // 0, logged in as one user, may announce another's logout.
    if (it->userName == userName)
        it->userName.clear();
    return Announce::Accepted;
}

QList<SessionRegistry::ClientId> SessionRegistry::loggedIn(const QString& user) const
{
    QList<ClientId> ids;
    for (auto it = m_sessions.constBegin(); it != m_sessions.constEnd(); ++it) {
        // An empty user selects everyone logged in; connections without a login are left out
        // either way.
        if (!it->userName.isEmpty() && (user.isEmpty() || it->userName == user))
            ids.append(it.key());
    }
    return ids;
}

QString SessionRegistry::policyUser(ClientId id) const
{
    const Session* session = find(id);
    if (!session)
        return {};
    // Before login the account stands in, so a policy requested early is already that user's.
    return session->userName.isEmpty() ? session->account : session->userName;
}

QList<control::SessionRow> SessionRegistry::describe() const
{
    QList<ClientId> ids = m_sessions.keys();
    std::sort(ids.begin(), ids.end());
    const qint64 now = m_clock.elapsed();
    QList<control::SessionRow> rows;
    for (const ClientId id : ids) {
        const Session& s = *m_sessions.constFind(id);
        control::SessionRow row;
        row.id = qint64(id);
        row.uid = qint64(s.uid);
        row.user = s.userName;
        // Whole seconds, rounded down: 61999 ms gives 61.
        row.seconds = (now - s.connectedAtMs) / 1000;
        rows.append(row);
    }
    return rows;
}

bool SessionRegistry::mayAnnounce(const Session& session, const QString& userName) const
{
    // uid 0 may announce any name. The isEmpty test matters for a uid without an account: an empty
    // name would otherwise equal its empty account and be accepted.
    return session.uid == 0 || (!session.account.isEmpty() && session.account == userName);
}

QString SessionRegistry::accountOf(uid_t uid)
{
    // Looked up at every connection, never kept: a uid's account may be
    // removed, renamed or given to another person while the service runs.
    return accountName(uid);
}

} // namespace agent::linux_platform
