#include "UserStateTracker.h"

std::optional<agent::StateReport> UserStateTracker::reading(
    double idleSeconds, bool locked, const std::optional<agent::StateReport::Hold>& hold)
{
    using State = agent::StateReport::State;
    const State state = locked             ? State::Locked
        : idleSeconds >= kIdleAfterSeconds ? State::Idle
                                           : State::Active;
    const std::optional<QString> heldBy = hold ? std::optional<QString>(hold->source) : std::nullopt;
    if (state == m_reported && heldBy == m_heldBy)
        return std::nullopt;
    m_reported = state;
    m_heldBy = heldBy;
    agent::StateReport report;
    report.state = state;
    if (state != State::Active)
        report.idleSeconds = qint64(idleSeconds);
    report.hold = hold;
    return report;
}
