#include "utils/IdleHold.h"

#include <algorithm>

namespace agent {

namespace {

    // Idle readings taken as "now minus the idle seconds" move by a little
    // between readings; only input this much later starts a new stretch.
    constexpr qint64 kInputJitterMs = 1000;

} // namespace

QString IdleHold::holderText(const QString& text)
{
    if (text.size() <= kHolderTextMax)
        return text;
    // Never half a surrogate pair: the cut text stays valid UTF-16 (and UTF-8).
    int size = kHolderTextMax;
    if (text.at(size - 1).isHighSurrogate())
        --size;
    return text.left(size) + QStringLiteral("\u2026");
}

IdleHold::IdleHold(const Clock& clock, qint64 boundSeconds)
    : m_clock(&clock)
{
    setBoundSeconds(boundSeconds);
}

void IdleHold::setBoundSeconds(qint64 boundSeconds)
{
    m_boundMs = std::max<qint64>(0, boundSeconds) * 1000;
}

IdleHold::Stretch IdleHold::stretchOf(qint64 inputIdleSinceMs) const
{
    // Input since the budget's stretch began: the whole bound again.
    if (inputIdleSinceMs > m_stretchSinceMs + kInputJitterMs)
        return {};
    return m_stretch;
}

bool IdleHold::current(qint64 inputIdleSinceMs, qint64* startMs, qint64* leftMs) const
{
    if (!m_heldSinceMs || m_boundMs <= 0)
        return false;
    // A hold taken while the user was still active holds from the last input.
    *startMs = std::max(*m_heldSinceMs, inputIdleSinceMs);
    *leftMs = std::max<qint64>(0, m_boundMs - stretchOf(inputIdleSinceMs).spentMs);
    return true;
}

void IdleHold::setHeld(bool held, qint64 inputIdleSinceMs)
{
    if (held == m_heldSinceMs.has_value())
        return;
    const qint64 now = m_clock->monotonicMSecs();
    const Stretch before = stretchOf(inputIdleSinceMs);
    if (held) {
        m_stretch = before;
        m_stretchSinceMs = std::max(m_stretchSinceMs, inputIdleSinceMs);
        m_heldSinceMs = now;
        return;
    }
    qint64 start = 0;
    qint64 left = 0;
    if (current(inputIdleSinceMs, &start, &left)) {
        const qint64 used = std::clamp<qint64>(now - start, 0, left);
        m_stretch.spentMs = before.spentMs + used;
        m_stretch.coveredUntilMs = std::max(before.coveredUntilMs, start + used);
        m_stretchSinceMs = std::max(m_stretchSinceMs, inputIdleSinceMs);
    }
    m_heldSinceMs.reset();
}

qint64 IdleHold::idleSinceMs(qint64 inputIdleSinceMs) const
{
    qint64 since = std::max(inputIdleSinceMs, stretchOf(inputIdleSinceMs).coveredUntilMs);
    qint64 start = 0;
    qint64 left = 0;
    if (current(inputIdleSinceMs, &start, &left))
        since = std::max(since, std::min(m_clock->monotonicMSecs(), start + left));
    return since;
}

double IdleHold::idleSeconds(double inputIdleSeconds) const
{
    const qint64 now = m_clock->monotonicMSecs();
    const qint64 input = now - qint64(inputIdleSeconds * 1000);
    return double(now - idleSinceMs(input)) / 1000.0;
}

bool IdleHold::holding(qint64 inputIdleSinceMs) const
{
    const std::optional<qint64> end = boundEndsAtMs(inputIdleSinceMs);
    return end && m_clock->monotonicMSecs() < *end;
}

std::optional<qint64> IdleHold::boundEndsAtMs(qint64 inputIdleSinceMs) const
{
    qint64 start = 0;
    qint64 left = 0;
    if (!current(inputIdleSinceMs, &start, &left))
        return std::nullopt;
    return start + left;
}

} // namespace agent
