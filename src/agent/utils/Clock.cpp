#include "utils/Clock.h"

#include <QElapsedTimer>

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

const Clock& Clock::instance()
{
    return *g_clock;
}

void Clock::setInstance(const Clock* clock)
{
    g_clock = clock ? clock : &g_systemClock;
}

} // namespace agent
