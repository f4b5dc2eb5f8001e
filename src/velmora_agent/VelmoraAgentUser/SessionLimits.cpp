// The session time limits of the tray controller: the policy from the
// service and the 5-second checks.
#include "VelmoraSystemTray.h"
#include "log/Logger.h"
#include "operations/Operations.h"
#include "utils/Clock.h"
#include "utils/Errors.h"
#include "utils/ExceptionToMessage.h"

#include <climits>
#include <cmath>
#include <exception>

namespace {

// Remaining idle time below which the user is warned; above it the warning is re-armed.
constexpr double kIdleWarnSeconds = 120;
// Remaining session time below which the (one) session warning is given.
constexpr double kSessionWarnSeconds = 300;

// The last failure of a tick, so that a source that keeps failing is reported
// at error level once rather than every 5 seconds.
QString g_lastTickError;

QString describe(const QVariant& value)
{
    if (value.type() == QVariant::String)
        return QLatin1Char('\'') + value.toString() + QLatin1Char('\'');
    return agent::logText(value);
}

[[noreturn]] void notWholeSeconds(const QString& key, const QVariant& value)
{
    throw agent::AgentError(
        agent::format(QStringLiteral("\"{}\" is not a whole number of seconds: {}"), key, describe(value)));
}

// A decimal integer as Python's int() reads a text: surrounding whitespace,
// an optional sign, digits with single underscores between them.
bool parseDecimal(const QString& text, long long& out)
{
    const QString s = text.trimmed();
    int i = 0;
    bool negative = false;
    if (i < s.size() && (s.at(i) == QLatin1Char('+') || s.at(i) == QLatin1Char('-')))
        negative = s.at(i++) == QLatin1Char('-');
    if (i >= s.size())
        return false;
    // Accumulate as a negative number so that LLONG_MIN fits.
    long long value = 0;
    bool lastWasDigit = false;
    for (; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (c == QLatin1Char('_')) {
            if (!lastWasDigit)
                return false;
            lastWasDigit = false;
            continue;
        }
        const int digit = c.isDigit() ? c.digitValue() : -1;
        if (digit < 0)
            return false;
        if (value < (LLONG_MIN + digit) / 10)
            return false;
        value = value * 10 - digit;
        lastWasDigit = true;
    }
    if (!lastWasDigit)
        return false;
    if (!negative && value == LLONG_MIN)
        return false;
    out = negative ? value : -value;
    return true;
}

// An integer keeps its value, a float is truncated toward zero, a text is read
// as a decimal integer. Anything else, and a negative number of seconds (which
// would end the session at once), throws: the caller stops applying the message.
long long toWholeSeconds(const QString& key, const QVariant& value)
{
    long long seconds = 0;
    bool ok = false;
    switch (value.type()) {
    case QVariant::Int:
    case QVariant::LongLong:
    case QVariant::UInt:
        seconds = value.toLongLong(&ok);
        break;
    case QVariant::ULongLong:
        ok = value.toULongLong() <= static_cast<qulonglong>(LLONG_MAX);
        seconds = static_cast<long long>(value.toULongLong());
        break;
    case QVariant::Double: {
        const double d = std::trunc(value.toDouble());
        // 2^63 is exactly representable; everything below it fits.
        ok = std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
        if (ok)
            seconds = static_cast<long long>(d);
        break;
    }
    case QVariant::String:
        ok = parseDecimal(value.toString(), seconds);
        break;
    case QVariant::ByteArray:
        ok = parseDecimal(QString::fromUtf8(value.toByteArray()), seconds);
        break;
    default:
        break;
    }
    if (!ok || seconds < 0)
        notWholeSeconds(key, value);
    return seconds;
}

} // namespace

void VelmoraSystemTray::information(const QVariantMap& info)
{
    // A slot must not let an error into the event loop. An error stops the
    // message where it happened: what was applied before it stays.
    try {
        agent::logger.debug(QStringLiteral("Got information message: {}"), info);

        const QString idleKey = QStringLiteral("idle");
        if (info.contains(idleKey)) {
            const long long idle = toWholeSeconds(idleKey, info.value(idleKey));
            // Beyond INT_MAX seconds (68 years) the screen saver never starts either way.
            agent::operations().initIdleDuration(idle > INT_MAX ? INT_MAX : int(idle));
            maxIdleTime = idle;
            agent::logger.debug(QStringLiteral("Set screensaver launching to {}"), idle);
        } else {
            maxIdleTime.reset();
        }

        const QString maxSessionKey = QStringLiteral("maxSession");
        if (info.contains(maxSessionKey)) {
            const long long maxSession = toWholeSeconds(maxSessionKey, info.value(maxSessionKey));
            maxSessionTime = maxSession;
            agent::logger.debug(QStringLiteral("Set maxsession to {}"), maxSession);
        }
    } catch (...) {
        agent::logger.error(QStringLiteral("Information message not fully applied: {}"),
            agent::exceptionToMessage(std::current_exception()));
    }
}

void VelmoraSystemTray::checkTimers()
{
    // checkIdle and checkMaxSession let errors through so that a failed idle
    // reading also skips the session check of this tick; they stop here.
    try {
        checkIdle();
        checkMaxSession();
        g_lastTickError.clear();
    } catch (...) {
        const QString message = agent::exceptionToMessage(std::current_exception());
        if (message != g_lastTickError)
            agent::logger.error(QStringLiteral("Session limit check failed: {}"), message);
        else
            agent::logger.debug(QStringLiteral("Session limit check failed again: {}"), message);
        g_lastTickError = message;
    }
}

void VelmoraSystemTray::checkIdle()
{
    // An idle limit of 0 means no idle limit, as 0 does for the maximum session:
    // taken literally it would log the user off right after the grace period.
    if (!maxIdleTime || *maxIdleTime == 0)
        return;
    if (graceTimerShots > 0) {
        --graceTimerShots;
        return;
    }
    const double idleTime = agent::operations().getIdleDuration();
    const double remainingTime = double(*maxIdleTime) - idleTime;
    if (remainingTime > kIdleWarnSeconds)
        showIdleWarn = true;
    agent::logger.debug(QStringLiteral("User has been idle for: {}"), idleTime);
    if (showIdleWarn && remainingTime < kIdleWarnSeconds) {
        showIdleWarn = false;
        agent::logger.warn(QStringLiteral(
            "The user has been inactive for too long. The session will end if it does not resume"));
    }
    if (remainingTime <= 0) {
        agent::logger.info(QStringLiteral(
            "User has been idle for too long, notifying Broker that service can be reclaimed"));
        quit(true);
    }
}

void VelmoraSystemTray::checkMaxSession()
{
    if (!maxSessionTime || *maxSessionTime == 0) {
        agent::logger.debug(QStringLiteral("Returning because maxSessionTime is zero"));
        return;
    }
    // Elapsed real time: msecsTo compares the instants, so a daylight saving
    // change neither shortens nor lengthens the session.
    const double elapsed = double(sessionStart.msecsTo(agent::Clock::instance().currentDateTime())) / 1000.0;
    const double remainingTime = double(*maxSessionTime) - elapsed;
    agent::logger.debug(QStringLiteral("Remaining time: {}"), remainingTime);
    if (showMaxSessionWarn && remainingTime < kSessionWarnSeconds) {
        showMaxSessionWarn = false;
        agent::logger.warn(QStringLiteral("User session will expire in less that 5 minutes"));
        // The end test waits for the next tick, so the warning always comes first.
        return;
    }
    if (remainingTime <= 0) {
        agent::logger.debug(QStringLiteral("Remaining time is less than zero, exiting and logoff"));
        quit(true);
    }
}
