#pragma once

#include "service/ServiceNotifier.h"

namespace agent::linux_platform {

// The service's reports to systemd (sd_notify), for the Type=notify unit.
// Outside a unit (no NOTIFY_SOCKET) they do nothing.
class SystemdNotifier : public ServiceNotifier
{
public:
    void notify(const char* state) const override;
    // WATCHDOG_USEC, for this pid.
    quint64 watchdogUsec() const override;
    // Under systemd (a unit's INVOCATION_ID or NOTIFY_SOCKET), each audit
    // record as a structured journal entry; elsewhere none.
    AuditLog::JournalSink journalSink() const override;
};

} // namespace agent::linux_platform
