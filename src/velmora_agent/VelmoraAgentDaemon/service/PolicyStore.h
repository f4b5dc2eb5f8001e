#pragma once

#include "ipc/Messages.h"

#include <QHash>
#include <QString>
#include <optional>

namespace agent::linux_platform {

// The session policy the service hands out: idle limit and maximum session
// length in seconds, 0 meaning none. Starts from the configuration
// (SESSION_MAX_IDLE, SESSION_MAX_TIME); the admin's `policy` command changes
// it for one user or for everyone.
class PolicyStore
{
public:
    struct Policy
    {
        qint64 idle = 0;
        qint64 maxSession = 0;
    };
    struct Change
    {
        std::optional<qint64> idle;
        std::optional<qint64> maxSession;
    };

    PolicyStore(qint64 idle, qint64 maxSession);

    Policy effective(const QString& user) const;
    // For one user; an empty user changes everyone's policy and drops the
    // per-user values of the keys it sets.
    void apply(const QString& user, const Change& change);

    // The MSG_INFORMATION message: "idle" and "maxSession" present only when set.
    static PolicyMessage information(const Policy& policy);

private:
    Policy m_default;
    QHash<QString, Change> m_perUser;
};

} // namespace agent::linux_platform
