#include "UserStateTracker.h"

std::optional<agent::StateReport> UserStateTracker::reading(double idleSeconds, bool locked)
{
    using State = agent::StateReport::State;
    const State state = locked             ? State::Locked
        : idleSeconds >= kIdleAfterSeconds ? State::Idle
                                           : State::Active;
    if (state == m_reported)
        return std::nullopt;
    m_reported = state;
    agent::StateReport report;
    report.state = state;
    if (state != State::Active)
        report.idleSeconds = qint64(idleSeconds);
    return report;
}
