/*
 * Keeps one record per client connection in a hash, from add to remove. The uid and account are
 * set on add, while login and logout change only the announced name, after mayAnnounce has
 * compared it with that account. The queries read the same records, and an unknown id gives null,
 * an empty result or Unknown.
 */
#include "sessions/SessionRegistry.h"

#include "ipc/PeerCredentials.h"
#include "utils/Clock.h"

#include <algorithm>

namespace agent::linux_platform {

void SessionRegistry::add(ClientId id, uid_t uid)
{
    // Adding an id again replaces its record, so an earlier login and logind session are lost.
    m_connections.insert(
        id, Connection { uid, accountOf(uid), QString(), Clock::instance().monotonicMSecs(), QString() });
}

void SessionRegistry::remove(ClientId id)
{
    m_connections.remove(id);
}

const SessionRegistry::Connection* SessionRegistry::find(ClientId id) const
{
    const auto it = m_connections.constFind(id);
    // The pointer leads into the hash: don't keep it across add or remove.
    return it == m_connections.constEnd() ? nullptr : &*it;
}

void SessionRegistry::setLogindSession(ClientId id, const QString& logindSession)
{
    const auto it = m_connections.find(id);
    if (it != m_connections.end())
        it->logindSession = logindSession;
}

QString SessionRegistry::logindSessionOf(ClientId id) const
{
    const Connection* connection = find(id);
    return connection ? connection->logindSession : QString();
}

SessionRegistry::Announce SessionRegistry::login(ClientId id, const QString& userName)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return Announce::Unknown;
    if (!mayAnnounce(*it, userName))
        return Announce::Refused;
    it->userName = userName;
    return Announce::Accepted;
}

SessionRegistry::Announce SessionRegistry::logout(ClientId id, const QString& userName)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return Announce::Unknown;
    if (!mayAnnounce(*it, userName))
        return Announce::Refused;
    // Another name is accepted but changes nothing: if root announced "alice", a logout of "bob"
    // leaves "alice" logged in.
    if (it->userName == userName)
        it->userName.clear();
    return Announce::Accepted;
}

QList<SessionRegistry::ClientId> SessionRegistry::loggedIn(const QString& user) const
{
    QList<ClientId> ids;
    for (auto it = m_connections.constBegin(); it != m_connections.constEnd(); ++it) {
        // The first test keeps out connections without a login, which an empty user would
        // otherwise match.
        if (!it->userName.isEmpty() && (user.isEmpty() || it->userName == user))
            ids.append(it.key());
    }
    return ids;
}

QString SessionRegistry::policyUser(ClientId id) const
{
    const Connection* session = find(id);
    if (!session)
        return {};
    return session->userName.isEmpty() ? session->account : session->userName;
}

QList<SessionRegistry::ClientId> SessionRegistry::ids() const
{
    QList<ClientId> ids = m_connections.keys();
    // QHash keys come in arbitrary order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool SessionRegistry::mayAnnounce(const Connection& session, const QString& userName) const
{
    // Without the empty check, a uid with no account could announce an empty name, as two empty
    // strings compare equal.
    return session.uid == 0 || (!session.account.isEmpty() && session.account == userName);
}

QString SessionRegistry::accountOf(uid_t uid)
{
    // Looked up at every connection, never kept: a uid's account may be
    // removed, renamed or given to another person while the service runs.
    return accountName(uid);
}

} // namespace agent::linux_platform
