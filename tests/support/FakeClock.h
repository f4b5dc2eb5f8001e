#pragma once

#include "utils/Clock.h"

#include <QDateTime>

// Clocks that move only when the test says so: advance() is time passing,
// setting `now` alone is someone setting the wall clock.
class FakeClock : public agent::Clock
{
public:
    QDateTime now { QDate(2026, 3, 2), QTime(9, 0), Qt::LocalTime };
    qint64 monotonic = 1000000;

    QDateTime currentDateTime() const override { return now; }
    qint64 monotonicMSecs() const override { return monotonic; }
    void advance(double seconds)
    {
        now = now.addMSecs(qint64(seconds * 1000));
        monotonic += qint64(seconds * 1000);
    }
};
