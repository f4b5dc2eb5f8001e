// The session time limits of the tray controller: the policy from the
// service and the 5-second checks, whose state machines are SessionPolicy's.
#include "Globals.h"
#include "MessagesProcessor.h"
#include "VelmoraSystemTray.h"
#include "ipc/MessageKeys.h"
#include "ipc/Messages.h"
#include "log/Logger.h"
#include "operations/Operations.h"
#include "utils/Clock.h"
#include "utils/Errors.h"
#include "utils/ExceptionToMessage.h"

#include <climits>
#include <exception>
#include <utility>

namespace {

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
        agent::logger.debug(
            QStringLiteral("Got information message: {}"), agent::untrusted(agent::logText(info)));

        // The reading stops at a key it cannot read; what was read before it is applied.
        const agent::PolicyMessage message = agent::PolicyMessage::fromMap(info);
        if (message.idle) {
            const long long idle = *message.idle;
            // Beyond INT_MAX seconds (68 years) the screen saver never starts either way.
            agent::operations().initIdleDuration(idle > INT_MAX ? INT_MAX : int(idle));
            startupIdleDuration.reset();
            policy.setIdleLimit(idle);
            agent::logger.debug(QStringLiteral("Set screensaver launching to {}"), idle);
        } else if (!info.contains(agent::keys::Idle)) {
            policy.setIdleLimit(std::nullopt);
        }

        if (message.maxSession) {
            policy.setMaxSession(*message.maxSession);
            agent::logger.debug(QStringLiteral("Set maxsession to {}"), *message.maxSession);
        }
        applyExtensionOffer(message);
        if (!message.error.isEmpty())
            throw agent::AgentError(message.error);
    } catch (...) {
        agent::logger.error(QStringLiteral("Information message not fully applied: {}"),
            agent::exceptionToMessage(std::current_exception()));
    }
}

void VelmoraSystemTray::checkTimers()
{
    // Each check stands alone: a failing idle source must not switch the
    // maximum session off. None lets an error into the event loop.
    const auto guarded = [](const auto& check) {
        try {
            check();
        } catch (...) {
            agent::logger.error(QStringLiteral("Session limit check failed: {}"),
                agent::exceptionToMessage(std::current_exception()));
        }
    };
    guarded([this] {
        if (const std::optional<int> seconds = std::exchange(startupIdleDuration, std::nullopt))
            agent::operations().initIdleDuration(*seconds);
    });
    guarded([this] { checkIdle(); });
    guarded([this] { checkMaxSession(); });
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

void VelmoraSystemTray::applyExtensionOffer(const agent::PolicyMessage& message)
{
    extendSeconds = message.extend.value_or(0);
    extendsLeft = message.extendsLeft.value_or(0);
    if (notifier)
        notifier->offerExtension(extendSeconds, extendsLeft);
    if (countdown)
        countdown->offerExtension(extendSeconds, extendsLeft);
    // The service's own words: it says why no more time was given.
    if (!message.refused.isEmpty() && notifier)
        notifier->notice(translate("notify", "No more time"), message.refused);
}

void VelmoraSystemTray::requestExtension()
{
    try {
        agent::logger.info(QStringLiteral("The user asked for more time"));
        ipc->requestExtension();
    } catch (...) {
        agent::logger.error(QStringLiteral("The request for more time did not go out: {}"),
            agent::exceptionToMessage(std::current_exception()));
    }
}

CountdownWindow& VelmoraSystemTray::countdownWindow()
{
    if (!countdown) {
        countdown = std::make_unique<CountdownWindow>([]() -> std::optional<double> {
            const SessionPolicy::IdleReading reading = readIdle();
            if (!reading.error.isNull())
                return std::nullopt;
            return reading.seconds;
        });
        countdown->offerExtension(extendSeconds, extendsLeft);
        connect(countdown.get(), &CountdownWindow::extensionRequested, this,
            &VelmoraSystemTray::requestExtension);
    }
    return *countdown;
}

void VelmoraSystemTray::endSession(SessionPolicy::End /*reason*/)
{
    // Both limits end the same way; the checks have already logged why.
    quit(true);
}
