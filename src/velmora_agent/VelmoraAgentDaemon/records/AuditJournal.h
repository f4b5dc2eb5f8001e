#pragma once

#include "records/AuditLog.h"

#include <QByteArray>
#include <QList>

namespace agent::linux_platform {

// An audit record as the fields of one structured journal entry, each
// "NAME=value": MESSAGE (a short text), MESSAGE_ID (fixed per event kind),
// PRIORITY, VELMORA_EVENT and every field of the record as VELMORA_<FIELD>
// (upper case; any character a journal field name may not hold becomes "_").
// Texts go as they are, whatever they hold: the journal keeps any bytes
// (sd_journal_sendv), and journalctl escapes them when it shows them.
// Numbers and truth values go as their JSON text, null as nothing, lists and
// mappings as compact JSON.
namespace audit_journal {

    QList<QByteArray> fields(const AuditLog::Record& record);
    // 6 (info) for what sessions do by themselves (login, logout, a confirmed
    // message), 5 (notice) for what admins and the service do to them.
    int priority(const QString& event);
    // "VELMORA_" and the key as a journal field name.
    QByteArray fieldName(const QString& key);

} // namespace audit_journal

} // namespace agent::linux_platform
