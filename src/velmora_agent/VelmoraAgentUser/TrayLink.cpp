#include "TrayLink.h"

#include "MessagesProcessor.h"

namespace {
// How long releasing waits for the stopped link thread. Its loop ends as soon
// as the client is stopped; only the pause at the start of its run can hold it
// that long.
constexpr unsigned long kLinkThreadWaitMs = 5000;
} // namespace

void TrayLink::open()
{
    release();
    m_ipc = new MessagesProcessor();
}

void TrayLink::release()
{
    if (!m_ipc)
        return;
    m_ipc->stop();
    // wait() is true at once for a thread that never started.
    if (m_ipc->wait(kLinkThreadWaitMs))
        delete m_ipc;
    m_ipc = nullptr;
}
