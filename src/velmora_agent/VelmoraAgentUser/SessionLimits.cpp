// The session time limits of the tray controller: the policy from the
// service and the 5-second checks.
#include "VelmoraSystemTray.h"
#include "ipc/Messages.h"
#include "log/Logger.h"
#include "operations/Operations.h"
#include "utils/Clock.h"
#include "utils/Errors.h"
#include "utils/ExceptionToMessage.h"

#include <climits>
#include <exception>

namespace {

// Remaining idle time below which the user is warned; above it the warning is re-armed.
constexpr double kIdleWarnSeconds = 120;
// Remaining session time below which the (one) session warning is given.
constexpr double kSessionWarnSeconds = 300;

// The last failure of a tick, so that a source that keeps failing is reported
// at error level once rather than every 5 seconds.
QString g_lastTickError;

} // namespace

void VelmoraSystemTray::information(const QVariantMap& info)
{
    // A slot must not let an error into the event loop. An error stops the
    // message where it happened: what was applied before it stays.
    try {
        agent::logger.debug(QStringLiteral("Got information message: {}"), info);

        // The reading stops at a key it cannot read; what was read before it is applied.
        const agent::PolicyMessage policy = agent::PolicyMessage::fromMap(info);
        if (policy.idle) {
            const long long idle = *policy.idle;
            // Beyond INT_MAX seconds (68 years) the screen saver never starts either way.
            agent::operations().initIdleDuration(idle > INT_MAX ? INT_MAX : int(idle));
            maxIdleTime = idle;
            agent::logger.debug(QStringLiteral("Set screensaver launching to {}"), idle);
        } else if (!info.contains(QStringLiteral("idle"))) {
            maxIdleTime.reset();
        }

        if (policy.maxSession) {
            maxSessionTime = *policy.maxSession;
            agent::logger.debug(QStringLiteral("Set maxsession to {}"), *policy.maxSession);
        }
        if (!policy.error.isEmpty())
            throw agent::AgentError(policy.error);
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
