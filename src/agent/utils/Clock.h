#pragma once

#include <QDateTime>

namespace agent {

// The local wall clock, replaceable so that tests advance time instead of sleeping.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual QDateTime currentDateTime() const { return QDateTime::currentDateTime(); }

    static const Clock& instance();
    // Installs a clock (not owned); nullptr restores the system clock.
    static void setInstance(const Clock* clock);
};

} // namespace agent
