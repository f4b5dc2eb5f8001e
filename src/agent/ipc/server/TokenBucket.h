#pragma once

#include <QtGlobal>

namespace agent {

// A token bucket on a monotonic clock in milliseconds: it holds at most
// `burst` tokens, gains `perSecond` a second, and each take() spends one.
// Starts full.
class TokenBucket
{
public:
    TokenBucket() = default;
    TokenBucket(int perSecond, int burst, qint64 nowMs);

    // Spends a token when there is one.
    bool take(qint64 nowMs);
    bool isFull(qint64 nowMs) const;

private:
    double tokensAt(qint64 nowMs) const;

    double m_perMs = 0;
    double m_burst = 0;
    double m_tokens = 0;
    qint64 m_refilled = 0;
};

} // namespace agent
