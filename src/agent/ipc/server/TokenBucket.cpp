/*
 * Works out the refill only when asked, from the time since the last take(), so no timer is
 * needed.
 */
#include "ipc/server/TokenBucket.h"

#include <algorithm>

namespace agent {

TokenBucket::TokenBucket(int perSecond, int burst, qint64 nowMs)
    : m_perMs(std::max(0, perSecond) / 1000.0)
    , m_burst(std::max(1, burst))
    , m_tokens(m_burst)
    , m_refilled(nowMs)
{ }

double TokenBucket::tokensAt(qint64 nowMs) const
{
    return std::min(m_burst, m_tokens + double(std::max<qint64>(0, nowMs - m_refilled)) * m_perMs);
}

bool TokenBucket::take(qint64 nowMs)
{
    m_tokens = tokensAt(nowMs);
    // The mark never moves back: after an older clock reading the same milliseconds would
    // otherwise be credited twice.
    m_refilled = std::max(m_refilled, nowMs);
    if (m_tokens < 1)
        return false;
    m_tokens -= 1;
    return true;
}

bool TokenBucket::isFull(qint64 nowMs) const
{
    return tokensAt(nowMs) >= m_burst;
}

} // namespace agent
