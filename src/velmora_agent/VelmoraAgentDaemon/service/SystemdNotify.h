#pragma once

#include <QtGlobal>

// The service's reports to systemd (sd_notify): readiness, reload, stop and
// the watchdog's pings. Defined by the daemon, the one program linked with
// libsystemd; outside a unit (no NOTIFY_SOCKET) they do nothing.
namespace agent::linux_platform::systemd {

// A state such as "READY=1"; ignored when NOTIFY_SOCKET is not set.
void notify(const char* state);
// The watchdog interval the unit asks for (WATCHDOG_USEC, for this pid), in
// microseconds; 0 when there is none.
quint64 watchdogUsec();

} // namespace agent::linux_platform::systemd
