#pragma once

#include "operations/Operations.h"

namespace agent {

// Session operations on Linux: X11 screen-saver extension for idle time and
// the screen-saver delay, logind on the system bus for the logoff.
class LinuxOperations : public Operations
{
public:
    QString getCurrentUser() override;
    double getIdleDuration() override;
    void initIdleDuration(int seconds) override;
    void loggoff() override;
};

} // namespace agent
