#pragma once

#include <QString>
#include <optional>

namespace agent {

// One way of learning how long the session's user has been inactive.
// LinuxOperations asks its sources in order and takes the first answer.
class IdleSource
{
public:
    virtual ~IdleSource() = default;

    // Short name for the log ("X11 screen saver", "logind", ...).
    virtual QString name() const = 0;
    // Seconds since the user's last input, or nothing when this source cannot
    // answer here (no such server, no such service, an error).
    virtual std::optional<double> idleSeconds() = 0;
    // Called when an idle limit is set. A source that learns of inactivity
    // from events starts listening here, so that its readings count from now
    // and not only from the first reading.
    virtual void watch() { }
};

} // namespace agent
