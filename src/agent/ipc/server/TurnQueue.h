#pragma once

#include <QtGlobal>
#include <deque>
#include <set>
#include <vector>

namespace agent {

// Whose turn it is at the IPC server: a connection with frames left after
// its turn (framesPerTurn of them) or woken from its throttle waits here, and
// one run of the event loop gives each connection waiting at its start one
// turn; those queued during the run wait behind the sockets that became
// readable meanwhile. Plain code: the server posts the run.
class TurnQueue
{
public:
    using Id = quint64;

    // Queues id unless it waits already; true when no run is posted yet (the
    // caller posts one).
    bool add(Id id);
    // The run begins: the connections waiting now, oldest first.
    std::vector<Id> takeRun();
    // id's turn begins (or it went): it may be queued again.
    void begin(Id id);
    bool isWaiting(Id id) const { return m_waiting.count(id) > 0; }

private:
    std::deque<Id> m_queue;
    std::set<Id> m_waiting;
    bool m_runPosted = false;
};

} // namespace agent
