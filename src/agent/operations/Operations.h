#pragma once

#include <QString>

namespace agent {

// Session operations of the platform. Failures throw OperationError.
class Operations
{
public:
    virtual ~Operations() = default;

    // The account name of the process's real uid.
    virtual QString getCurrentUser() = 0;
    // Seconds since the user's last input.
    virtual double getIdleDuration() = 0;
    // Seconds of inactivity after which the screen saver starts; 0 turns it off.
    // Any value is accepted: what the platform cannot carry is mapped to the
    // nearest value it can (on X11 at most 32767 s; negative turns it off).
    virtual void initIdleDuration(int seconds) = 0;
    // Ends the desktop session of this process's user (forced logoff).
    virtual void loggoff() = 0;
};

// The platform's operations, or the ones installed by setOperations().
Operations& operations();
// Installs operations (not owned) in place of the platform's; nullptr restores them.
void setOperations(Operations* ops);
// The platform's own implementation (defined by the platform component).
Operations& platformOperations();

} // namespace agent
