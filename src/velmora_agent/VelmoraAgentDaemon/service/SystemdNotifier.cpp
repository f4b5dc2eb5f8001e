#include "service/SystemdNotifier.h"

#include "records/AuditJournal.h"

#include <QtGlobal>
#include <sys/uio.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <vector>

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

AuditLog::JournalSink SystemdNotifier::journalSink() const
{
    if (qEnvironmentVariableIsEmpty("INVOCATION_ID") && qEnvironmentVariableIsEmpty("NOTIFY_SOCKET"))
        return {};
    return [](const AuditLog::Record& record) {
        // sendv: every field with its length, so a text holding a newline or
        // any other byte stays one field (the journal stores it as binary).
        const QList<QByteArray> fields = audit_journal::fields(record);
        std::vector<struct iovec> vector;
        vector.reserve(size_t(fields.size()));
        for (const QByteArray& field : fields)
            vector.push_back({ const_cast<char*>(field.constData()), size_t(field.size()) });
        sd_journal_sendv(vector.data(), int(vector.size()));
    };
}

} // namespace agent::linux_platform
