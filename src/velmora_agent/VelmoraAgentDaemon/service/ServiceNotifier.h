#pragma once

#include "records/AuditLog.h"

#include <QtGlobal>

namespace agent::linux_platform {

// What the service reports to the supervisor that runs it: readiness, reload,
// stop and the watchdog's pings. The program hands the service its
// supervisor's notifier; this one, the default, reports to no one.
class ServiceNotifier
{
public:
    virtual ~ServiceNotifier() = default;
    // A state such as "READY=1".
    virtual void notify(const char* state) const { Q_UNUSED(state) }
    // The watchdog interval the supervisor asks for, in microseconds; 0 for none.
    virtual quint64 watchdogUsec() const { return 0; }
    // Where the audit records also go: the supervisor's log (the journal),
    // or nowhere (an empty sink).
    virtual AuditLog::JournalSink journalSink() const { return {}; }
};

} // namespace agent::linux_platform
