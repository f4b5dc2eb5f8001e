#include "utils/Clock.h"

namespace agent {
namespace {
const Clock g_systemClock;
const Clock* g_clock = &g_systemClock;
} // namespace

const Clock& Clock::instance()
{
    return *g_clock;
}

void Clock::setInstance(const Clock* clock)
{
    g_clock = clock ? clock : &g_systemClock;
}

} // namespace agent
