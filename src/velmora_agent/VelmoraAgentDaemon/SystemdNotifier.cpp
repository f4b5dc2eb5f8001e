#include "SystemdNotifier.h"

#include <systemd/sd-daemon.h>

namespace agent::linux_platform {

void SystemdNotifier::notify(const char* state) const
{
    // The environment stays: a reload or stop is reported to the same socket.
    sd_notify(0, state);
}

quint64 SystemdNotifier::watchdogUsec() const
{
    uint64_t usec = 0;
    return sd_watchdog_enabled(0, &usec) > 0 ? quint64(usec) : 0;
}

} // namespace agent::linux_platform
