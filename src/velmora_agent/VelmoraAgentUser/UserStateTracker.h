#pragma once

#include "ipc/session/StateReport.h"

#include <optional>

// Turns the agent's idle readings (one per tick) into the few state reports
// the service hears: the user became idle (no input for a minute), came back,
// locked or unlocked the screen, an idle inhibitor the agent sees started or
// stopped holding (the service cannot see the session bus's). Nothing is reported while the state stays,
// so a thousand agents do not talk to the service at every tick. Plain rules
// on the readings they are given.
class UserStateTracker
{
public:
    // No input for this long makes a user idle.
    static constexpr double kIdleAfterSeconds = 60;

    // One reading: the report to send when the state changed, else nothing.
    // hold: the idle inhibitor that holds now, if any; its who and why are
    // sent with the report that a hold starts, not again while it holds.
    std::optional<agent::StateReport> reading(double idleSeconds, bool locked = false,
        const std::optional<agent::StateReport::Hold>& hold = std::nullopt);
    // A new link: the service counts the user active and unheld until told otherwise.
    void reset()
    {
        m_reported = agent::StateReport::State::Active;
        m_heldBy.reset();
    }

private:
    agent::StateReport::State m_reported = agent::StateReport::State::Active;
    std::optional<QString> m_heldBy; // the source of the hold last reported
};
