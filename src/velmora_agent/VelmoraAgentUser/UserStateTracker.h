#pragma once

#include "ipc/session/StateReport.h"

#include <optional>

// Turns the agent's idle readings (one per tick) into the few state reports
// the service hears: the user became idle (no input for a minute), came back,
// locked or unlocked the screen. Nothing is reported while the state stays,
// so a thousand agents do not talk to the service at every tick. Plain rules
// on the readings they are given.
class UserStateTracker
{
public:
    // No input for this long makes a user idle.
    static constexpr double kIdleAfterSeconds = 60;

    // One reading: the report to send when the state changed, else nothing.
    std::optional<agent::StateReport> reading(double idleSeconds, bool locked = false);
    // A new link: the service counts the user active until told otherwise.
    void reset() { m_reported = agent::StateReport::State::Active; }

private:
    agent::StateReport::State m_reported = agent::StateReport::State::Active;
};
