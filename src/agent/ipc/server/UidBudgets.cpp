/*
 * Meters uids through a map whose entries appear on first use with full buckets, and keeps one
 * input total for everyone beside each uid's own. The two sums move together in recharge() and
 * disconnected(), while forgetIdle() drops entries that hold nothing any more.
 */
#include "ipc/server/UidBudgets.h"

#include "utils/Clock.h"

#include <algorithm>

namespace agent {

UidBudgets::UidBudgets()
    : UidBudgets(Rates())
{ }

UidBudgets::UidBudgets(const Rates& rates, const Clock* clock)
    : m_rates(rates)
    , m_clock(clock)
{ }

qint64 UidBudgets::nowMs() const
{
    return (m_clock ? *m_clock : Clock::instance()).monotonicMSecs();
}

UidBudgets::Budget& UidBudgets::budgetOf(uid_t uid)
{
    auto it = m_uids.find(uid);
    if (it == m_uids.end()) {
        const qint64 now = nowMs();
        it = m_uids.emplace(uid, Budget {}).first;
        it->second.requests = TokenBucket(m_rates.requestsPerSecond, m_rates.requestBurst, now);
        it->second.connects = TokenBucket(m_rates.connectionsPerSecond, m_rates.connectionBurst, now);
    }
    return it->second;
}

void UidBudgets::connected(uid_t uid)
{
    ++budgetOf(uid).connections;
}

void UidBudgets::disconnected(uid_t uid, qint64 charged)
{
    const auto it = m_uids.find(uid);
    if (it == m_uids.end())
        return;
    // charged has to equal the connection's last recharge() target, or both sums drift for good.
    m_input -= charged;
    it->second.input -= charged;
    --it->second.connections;
}

int UidBudgets::connections(uid_t uid) const
{
    const auto it = m_uids.find(uid);
    return it == m_uids.end() ? 0 : it->second.connections;
}

bool UidBudgets::takeRequest(uid_t uid)
{
    return budgetOf(uid).requests.take(nowMs());
}

bool UidBudgets::takeConnection(uid_t uid)
{
    // Uid 0 is answered before budgetOf(), so this call creates no entry for it.
    return uid == 0 || budgetOf(uid).connects.take(nowMs());
}

int UidBudgets::retryIntervalMs(int perSecond)
{
    // 100 a second gives 10 ms; 0 counts as 1, whose 1000 ms are cut to 100; 2000 gives 0, raised
    // to 1.
    return std::clamp(1000 / std::max(1, perSecond), 1, 100);
}

bool UidBudgets::recharge(uid_t uid, qint64 from, qint64 to)
{
    Budget& budget = budgetOf(uid);
    m_input += to - from;
    budget.input += to - from;
    // The new charge is booked even when the answer is false, so it must still be given back
    // later. Dropping to zero succeeds even while others hold the total above its limit.
    return to <= 0 || (m_input <= m_rates.input && budget.input <= m_rates.inputPerUid);
}

qint64 UidBudgets::input(uid_t uid) const
{
    const auto it = m_uids.find(uid);
    return it == m_uids.end() ? 0 : it->second.input;
}

void UidBudgets::forgetIdle()
{
    const qint64 now = nowMs();
    for (auto it = m_uids.begin(); it != m_uids.end();) {
        const Budget& budget = it->second;
        if (budget.connections <= 0 && budget.input <= 0 && budget.requests.isFull(now)
            && budget.connects.isFull(now))
            it = m_uids.erase(it);
        else
            ++it;
    }
}

} // namespace agent
