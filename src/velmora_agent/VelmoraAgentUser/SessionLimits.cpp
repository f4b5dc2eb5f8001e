// The session time limits of the tray controller: the policy from the
// service and the 5-second checks, whose state machines are SessionPolicy's.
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

// One reading of the platform's idle time; an error becomes the reading's error text.
SessionPolicy::IdleReading readIdle()
{
    try {
        return { agent::operations().getIdleDuration(), QString() };
    } catch (...) {
        return { 0, agent::exceptionToMessage(std::current_exception()) };
    }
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
            policy.setIdleLimit(idle);
            agent::logger.debug(QStringLiteral("Set screensaver launching to {}"), idle);
        } else {
            policy.setIdleLimit(std::nullopt);
        }

        const QString maxSessionKey = QStringLiteral("maxSession");
        if (info.contains(maxSessionKey)) {
            const long long maxSession = toWholeSeconds(maxSessionKey, info.value(maxSessionKey));
            policy.setMaxSession(maxSession);
            agent::logger.debug(QStringLiteral("Set maxsession to {}"), maxSession);
        }
    } catch (...) {
        agent::logger.error(QStringLiteral("Information message not fully applied: {}"),
            agent::exceptionToMessage(std::current_exception()));
    }
}

void VelmoraSystemTray::checkTimers()
{
    // Each check stands alone: a failing idle source must not switch the
    // maximum session off. Neither lets an error into the event loop.
    try {
        checkIdle();
    } catch (...) {
        agent::logger.error(QStringLiteral("Session limit check failed: {}"),
            agent::exceptionToMessage(std::current_exception()));
    }
    try {
        checkMaxSession();
    } catch (...) {
        agent::logger.error(QStringLiteral("Session limit check failed: {}"),
            agent::exceptionToMessage(std::current_exception()));
    }
}

void VelmoraSystemTray::checkIdle()
{
    policy.checkIdle([] { return readIdle(); });
}

void VelmoraSystemTray::checkMaxSession()
{
    // Elapsed time on the monotonic clock: setting the wall clock (by hand,
    // NTP, a restored VM) or a daylight saving change neither ends nor
    // extends the session.
    policy.checkMaxSession(double(agent::Clock::instance().monotonicMSecs() - sessionStartMSecs) / 1000.0);
}

void VelmoraSystemTray::endSession(SessionPolicy::End)
{
    quit(true);
}
