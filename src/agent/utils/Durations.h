#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <optional>

namespace agent {

// Durations as admins write them: a whole number with an optional unit, "s",
// "m" or "h" ("90", "90s", "15m", "2h"); plain numbers are seconds.

// Seconds, or nothing when text is not such a duration (or is negative, or
// does not fit in a 32-bit number of seconds).
std::optional<qint64> parseDuration(const QString& text);

// A comma-separated list ("30m, 10m, 5m, 1m"): the seconds, longest first,
// each once. Nothing when any item is not a duration or the list is empty.
std::optional<QList<qint64>> parseDurationList(const QString& text);

// A local time of day as admins write it, "HH:MM" (00:00 to 23:59, the hour
// with one digit or two): the hour and the minute, nothing for any other text.
std::optional<QPair<int, int>> parseClockTime(const QString& text);

} // namespace agent
