#include "PolicyStore.h"

namespace agent::linux_platform {

PolicyStore::PolicyStore(qint64 idle, qint64 maxSession)
    : m_default { idle, maxSession }
{ }

PolicyStore::Policy PolicyStore::effective(const QString& user) const
{
    Policy policy = m_default;
    const auto it = m_perUser.constFind(user);
    if (it != m_perUser.constEnd()) {
        if (it->idle)
            policy.idle = *it->idle;
        if (it->maxSession)
            policy.maxSession = *it->maxSession;
    }
    return policy;
}

void PolicyStore::apply(const QString& user, const Change& change)
{
    if (!user.isEmpty()) {
        Change& stored = m_perUser[user];
        if (change.idle)
            stored.idle = change.idle;
        if (change.maxSession)
            stored.maxSession = change.maxSession;
        return;
    }
    if (change.idle)
        m_default.idle = *change.idle;
    if (change.maxSession)
        m_default.maxSession = *change.maxSession;
    for (auto it = m_perUser.begin(); it != m_perUser.end();) {
        if (change.idle)
            it->idle.reset();
        if (change.maxSession)
            it->maxSession.reset();
        it = (it->idle || it->maxSession) ? std::next(it) : m_perUser.erase(it);
    }
}

PolicyMessage PolicyStore::information(const Policy& policy)
{
    PolicyMessage message;
    if (policy.idle > 0)
        message.idle = policy.idle;
    if (policy.maxSession > 0)
        message.maxSession = policy.maxSession;
    return message;
}

} // namespace agent::linux_platform
