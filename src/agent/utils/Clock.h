#pragma once

#include <QDateTime>

namespace agent {

// The clocks, replaceable so that tests advance time instead of sleeping.
class Clock
{
public:
    virtual ~Clock() = default;
    // The local wall clock: for showing times. It jumps when the clock is set.
    virtual QDateTime currentDateTime() const { return QDateTime::currentDateTime(); }
    // Milliseconds on the monotonic clock (CLOCK_MONOTONIC on Linux) from an
    // arbitrary origin: for measuring durations, which setting the wall clock
    // must not change.
    virtual qint64 monotonicMSecs() const;
    // The same clock in nanoseconds, for timing short work.
    virtual qint64 monotonicNSecs() const;

    static const Clock& instance();
    // Installs a clock (not owned); nullptr restores the system clock.
    static void setInstance(const Clock* clock);
};

} // namespace agent
