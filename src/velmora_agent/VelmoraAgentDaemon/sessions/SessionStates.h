#pragma once

#include "ipc/server/ServerIPC.h"
#include "ipc/session/StateReport.h"
#include "utils/Clock.h"

#include <QDateTime>
#include <QHash>
#include <optional>

namespace agent::linux_platform {

// What each tray agent last said of its user (REQ_STATE): active, idle since
// when, locked since when. Agents report a change only, so the service keeps
// the moment of the change and counts the idle time on from it; a connection
// that never reported counts as active (an agent that reads no idle time, or
// one of an older version). Plain code on the clock it is given.
class SessionStates
{
public:
    using ClientId = ServerIPC::ClientId;
    using State = StateReport::State;

    struct Entry
    {
        State state = State::Active;
        qint64 idleSinceMs = 0; // monotonic; idle or locked only
        QDateTime lockedSince; // UTC; locked only
    };

    explicit SessionStates(const Clock& clock = Clock::instance())
        : m_clock(clock)
    { }

    // A report of the agent on connection id. Returns whether the state changed.
    bool report(ClientId id, const StateReport& report);
    void forget(ClientId id) { m_entries.remove(id); }
    // The connection's state; active when it never reported.
    Entry of(ClientId id) const { return m_entries.value(id); }
    // Seconds without input by now; 0 while active.
    qint64 idleSeconds(const Entry& entry) const;

private:
    const Clock& m_clock;
    QHash<ClientId, Entry> m_entries;
};

} // namespace agent::linux_platform
