/*
 * Implements the monotonic readings and the one process-wide clock that instance() hands out, the
 * system clock unless another is installed.
 */
#include "utils/Clock.h"

#include <QElapsedTimer>
#include <chrono>

namespace agent {
namespace {
    const Clock g_systemClock;
    const Clock* g_clock = &g_systemClock;
} // namespace

qint64 Clock::monotonicMSecs() const
{
    QElapsedTimer timer;
    timer.start();
    return timer.msecsSinceReference();
}

qint64 Clock::monotonicNSecs() const
{
    // steady_clock is CLOCK_MONOTONIC on Linux, as QElapsedTimer is.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const Clock& Clock::instance()
{
    return *g_clock;
}

void Clock::setInstance(const Clock* clock)
{
    // Only the pointer is kept, so an installed clock must stay alive until it is replaced.
    g_clock = clock ? clock : &g_systemClock;
}

} // namespace agent
