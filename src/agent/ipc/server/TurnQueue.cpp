/*
 * Queues ids in order, each at most once, and tells the caller when a run has to be posted.
 */
#include "ipc/server/TurnQueue.h"

namespace agent {

bool TurnQueue::add(Id id)
{
    if (!m_waiting.insert(id).second)
        return false;
    m_queue.push_back(id);
    if (m_runPosted)
        return false;
    m_runPosted = true;
    return true;
}

std::vector<TurnQueue::Id> TurnQueue::takeRun()
{
    m_runPosted = false;
    std::vector<Id> run(m_queue.begin(), m_queue.end());
    // Ids handed out still count as waiting until begin(), so add() refuses them until then.
    m_queue.clear();
    return run;
}

void TurnQueue::begin(Id id)
{
    m_waiting.erase(id);
}

} // namespace agent
