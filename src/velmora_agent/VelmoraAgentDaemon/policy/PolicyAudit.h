#pragma once

#include "config/Config.h"
#include "policy/PolicyStore.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>

namespace agent::linux_platform {

// The fields of the audit's "policy" records: whose policy ("user", "group" or
// "everyone": true), which key ("idle", "max_session"), the old and the new
// value in seconds (null where nothing was set). The caller's fields are the
// recorder's to add.
namespace policy_audit {

    QJsonObject scopeOf(const QString& user);
    // One record per key of the change, effective values before and after.
    QList<QJsonObject> changed(const QString& user, const PolicyStore::Policy& before,
        const PolicyStore::Policy& after, bool idle, bool maxSession);
    // One record per section and key whose value differs between before and
    // after (a reload: the configuration's sections, or the kept ones).
    QList<QJsonObject> differences(const PolicySections& before, const PolicySections& after);

} // namespace policy_audit

} // namespace agent::linux_platform
