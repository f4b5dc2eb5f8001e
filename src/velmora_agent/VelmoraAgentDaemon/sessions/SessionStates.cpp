#include "sessions/SessionStates.h"

namespace agent::linux_platform {

bool SessionStates::report(ClientId id, const StateReport& report)
{
    Entry& entry = m_entries[id];
    const Entry before = entry;
    const qint64 now = m_clock.monotonicMSecs();
    entry.state = report.state;
    if (report.state == State::Active) {
        entry.idleSinceMs = 0;
        entry.lockedSince = {};
        return before.state != State::Active;
    }
    // The reading says how long the user has been away: the idle time
    // counts from then, not from the report.
    const qint64 idleMs = report.idleSeconds.value_or(0) * 1000;
    if (before.state == State::Active || report.idleSeconds)
        entry.idleSinceMs = now - idleMs;
    if (report.state == State::Locked && before.state != State::Locked)
        entry.lockedSince = m_clock.currentDateTime().toUTC();
    else if (report.state != State::Locked)
        entry.lockedSince = {};
    return before.state != entry.state;
}

qint64 SessionStates::idleSeconds(const Entry& entry) const
{
    if (entry.state == State::Active)
        return 0;
    return qMax<qint64>(0, (m_clock.monotonicMSecs() - entry.idleSinceMs) / 1000);
}

} // namespace agent::linux_platform
