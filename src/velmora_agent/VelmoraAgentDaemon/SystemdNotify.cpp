#include "SystemdNotify.h"

#include <systemd/sd-daemon.h>

namespace agent::linux_platform::systemd {

void notify(const char* state)
{
    // The environment stays: a reload or stop is reported to the same socket.
    sd_notify(0, state);
}

quint64 watchdogUsec()
{
    uint64_t usec = 0;
    return sd_watchdog_enabled(0, &usec) > 0 ? quint64(usec) : 0;
}

} // namespace agent::linux_platform::systemd
