#include "VelmoraSystemTray.h"

#include "Globals.h"
#include "MessagesProcessor.h"
#include "NoticeTexts.h"
#include "config/Config.h"
#include "ipc/MessageKeys.h"
#include "ipc/session/Messages.h"
#include "log/Logger.h"
#include "operations/Operations.h"
#include "scriptThread/ScriptExecutorThread.h"
#include "utils/Clock.h"
#include "utils/Errors.h"
#include "utils/ExceptionToMessage.h"

#include <QApplication>
#include <QMenu>
#include <QTimer>
#include <climits>
#include <exception>
#include <utility>

namespace {

constexpr int kCheckIntervalMs = 5000;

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

VelmoraSystemTray::VelmoraSystemTray(QApplication* app_, QWidget* parent)
    : QSystemTrayIcon(parent)
    , app(app_)
{
    const agent::Config& cfg = agent::config();

    m_images = std::make_unique<TrayIconImages>();
    setIcon(m_images->online());
    setOnline();

    if (cfg.TRAY_MENU_ENABLED) {
        menu = std::make_unique<QMenu>(parent);
        QAction* aboutAction = menu->addAction(translate("agent", "About"));
        connect(aboutAction, &QAction::triggered, this, &VelmoraSystemTray::about);
        // In the menu only while a message waits for its confirmation: the
        // menu has its one entry otherwise.
        m_unconfirmedAction = new QAction(translate("agent", "Show the message to confirm"), menu.get());
        connect(m_unconfirmedAction, &QAction::triggered, this, [this] { m_dialogs.reopenUnconfirmed(); });
        setContextMenu(menu.get());
    }
    // A message closed before it was confirmed comes back with a click on
    // the icon (with or without the menu).
    connect(this, &QSystemTrayIcon::activated, this, [this](ActivationReason reason) {
        if (reason == Trigger || reason == DoubleClick)
            m_dialogs.reopenUnconfirmed();
    });
    m_dialogs.setUnconfirmedChanged([this](int count) {
        if (!m_unconfirmedAction)
            return;
        const bool listed = menu->actions().contains(m_unconfirmedAction);
        if (count > 0 && !listed)
            menu->addAction(m_unconfirmedAction);
        else if (count == 0 && listed)
            menu->removeAction(m_unconfirmedAction);
    });

    // Connects to the service, blocking while it retries.
    ipc.open();

    sessionStart = agent::Clock::instance().currentDateTime();
    m_sessionStartMSecs = agent::Clock::instance().monotonicMSecs();

    timer = new QTimer(this);
    timer->setObjectName(QStringLiteral("checkTimer"));
    timer->setSingleShot(false);
    connect(timer, &QTimer::timeout, this, &VelmoraSystemTray::checkTimers);

    if (!ipc->isAlive())
        throw agent::AgentError(QStringLiteral("No connection to service, exiting."));

    stopped = false;

    connect(&m_policy, &SessionPolicy::endRequested, this, &VelmoraSystemTray::endSession);
    m_presence = std::make_unique<IdlePresence>(cfg.SESSION_IDLE_INHIBIT_MAX);
    m_presence->start();
    connect(&m_lock, &SessionLock::endRequested, this, [this] { quit(true); });
    // Where no notification server answers, the tray's own balloon shows the warning.
    m_notifier = std::make_unique<DesktopNotifier>(
        [this](const QString& summary, const QString& body) { showMessage(summary, body, Critical); });
    connect(&m_policy, &SessionPolicy::idleWarning, m_notifier.get(), &DesktopNotifier::warnIdle);
    connect(&m_policy, &SessionPolicy::idleWarningWithdrawn, m_notifier.get(), &DesktopNotifier::userActive);
    // The written warning at 300 s stays in the log; what the user sees are the stages.
    m_policy.setStages(cfg.sessionWarnings);
    connect(&m_policy, &SessionPolicy::stageReached, m_notifier.get(), &DesktopNotifier::warnSession);
    connect(&m_lock, &SessionLock::lockComing, this, [this](double seconds, qint64 maxLocked) {
        if (!agent::config().SESSION_NOTIFY)
            return;
        QString body = translate("notify", "The screen will be locked in %1 seconds.").arg(qint64(seconds));
        if (maxLocked > 0)
            body += QLatin1Char(' ')
                + translate(
                    "notify", "A session locked for more than %1 minutes is ended; unsaved work is lost.")
                      .arg((maxLocked + 59) / 60);
        m_notifier->notice(translate("notify", "Screen lock"), body);
    });
    connect(
        m_notifier.get(), &DesktopNotifier::extensionRequested, this, &VelmoraSystemTray::requestExtension);
    // The countdown is one of the things SESSION_NOTIFY shows (read at each tick).
    connect(
        &m_policy, &SessionPolicy::finalStretch, this, [this](SessionPolicy::End limit, double remaining) {
            if (agent::config().SESSION_NOTIFY)
                countdownWindow().countDown(limit, remaining);
        });
    connect(&m_policy, &SessionPolicy::finalStretchLeft, this, [this](SessionPolicy::End limit) {
        if (m_countdown)
            m_countdown->withdraw(limit);
    });
    // The locked limit is warned about in the same ways: staged notifications
    // (seen after the unlock where the locker hides them), the countdown for
    // its last minute, closed on unlock.
    m_lock.setStages(cfg.sessionWarnings);
    connect(&m_lock, &SessionLock::lockedWarning, m_notifier.get(), &DesktopNotifier::warnLocked);
    connect(&m_lock, &SessionLock::lockedFinalStretch, this, [this](double remaining) {
        if (agent::config().SESSION_NOTIFY)
            countdownWindow().countDown(SessionPolicy::End::Locked, remaining);
    });
    connect(&m_lock, &SessionLock::lockedCountStopped, this, [this] {
        if (m_countdown)
            m_countdown->withdraw(SessionPolicy::End::Locked);
    });

    // All connections exist before the thread starts; the thread emits, this
    // object lives on the GUI thread, so every call arrives queued, in order.
    connect(ipc.get(), &MessagesProcessor::disconnect, this, &VelmoraSystemTray::disconnect);
    connect(ipc.get(), &MessagesProcessor::displayMessage, this, &VelmoraSystemTray::displayMessage);
    connect(ipc.get(), &MessagesProcessor::information, this, &VelmoraSystemTray::information);
    connect(ipc.get(), &MessagesProcessor::exit, this, [this] { quit(); });
    connect(ipc.get(), &MessagesProcessor::logoff, this, &VelmoraSystemTray::logoff);
    connect(ipc.get(), &MessagesProcessor::script, this, &VelmoraSystemTray::executeScript);

    ipc->requestInformation();

    timer->start(kCheckIntervalMs);

    ipc->start();
    // Should this fail, the members' destructors stop the timer and the link.
    ipc->sendLogin(agent::operations().getCurrentUser());
}

VelmoraSystemTray::~VelmoraSystemTray()
{
    // The link thread goes first: it emits to this object until it has ended.
    ipc.release();
}

void VelmoraSystemTray::setOffline()
{
    m_images->showOffline(*this);
}

void VelmoraSystemTray::setOnline()
{
    m_images->showOnline(*this);
}

void VelmoraSystemTray::disconnect()
{
    // Disconnecting the remote display is switched off in this system.
}

void VelmoraSystemTray::logoff()
{
    quit(true);
}

void VelmoraSystemTray::quit(bool logoff)
{
    agent::logger.debug(QStringLiteral("Quit invoked, logoff: {}"), logoff);
    if (!stopped) {
        stopped = true;
        try {
            ipc->sendLogout(agent::operations().getCurrentUser());
            timer->stop();
            ipc->stop();
        } catch (...) {
            // The way out must go on whatever the service or the platform
            // say; the destructor stops the link if this block did not.
        }
        doLogoff = logoff;
    }
    app->quit();
}

// The session time limits: the policy from the service and the 5-second
// checks, whose state machines are SessionPolicy's.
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
            m_policy.setIdleLimit(idle);
            agent::logger.debug(QStringLiteral("Set screensaver launching to {}"), idle);
        } else if (!info.contains(agent::keys::Idle)) {
            m_policy.setIdleLimit(std::nullopt);
        }

        const std::optional<long long> previousMax = m_policy.maxSession();
        if (message.maxSession) {
            m_policy.setMaxSession(*message.maxSession);
            agent::logger.debug(QStringLiteral("Set maxsession to {}"), *message.maxSession);
        }
        m_lock.setPolicy(message.lock.value_or(0), message.maxLocked.value_or(0));
        applyExtensionOffer(message);
        // Each connection starts anew: the service counts a user active
        // until told otherwise, and an older service reads no reports.
        m_serviceReadsStates = message.states;
        m_stateTracker.reset();
        // More time (or less): a session warning on screen must not keep
        // the old end and an offer that no longer holds.
        if (message.maxSession && *message.maxSession > 0 && message.maxSession != previousMax && m_notifier)
            m_notifier->sessionEndMoved(double(*message.maxSession) - elapsedSeconds());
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
    m_tickReading.reset();
    guarded([this] { checkIdle(); });
    guarded([this] { checkMaxSession(); });
    guarded([this] { checkLock(); });
    guarded([this] { reportState(); });
}

void VelmoraSystemTray::reportState()
{
    if (!m_serviceReadsStates || !ipc.get())
        return;
    // The tick's reading when an earlier check took one: one read per tick.
    if (!m_tickReading)
        m_tickReading = readIdle();
    if (!m_tickReading->error.isNull())
        return; // the idle check logs a failing source
    if (const std::optional<agent::StateReport> report
        = m_stateTracker.reading(m_tickReading->seconds, m_lock.locked(), m_presence->holder())) {
        agent::logger.debug(
            QStringLiteral("The user is {} now"), agent::StateReport::stateName(report->state));
        ipc->sendState(report->encode());
    }
}

void VelmoraSystemTray::checkIdle()
{
    m_policy.checkIdle([this] {
        SessionPolicy::IdleReading reading = readIdle();
        m_tickReading = reading;
        if (reading.error.isNull())
            reading.seconds = m_presence->idleSeconds(reading.seconds);
        return reading;
    });
    // The desktop's inhibit state for the next check; asked only while an
    // idle limit is watched, answered later, never waited for.
    if (m_policy.idleLimit().value_or(0) > 0)
        m_presence->poll();
}

void VelmoraSystemTray::checkMaxSession()
{
    // Elapsed time on the monotonic clock: setting the wall clock (by hand,
    // NTP, a restored VM) or a daylight saving change neither ends nor
    // extends the session.
    m_policy.checkMaxSession(elapsedSeconds());
}

void VelmoraSystemTray::checkLock()
{
    // Without a lock step nothing more is read: the tick is what it was.
    if (!m_lock.active())
        return;
    if (!m_tickReading)
        m_tickReading = readIdle();
    if (!m_tickReading->error.isNull())
        return;
    m_lock.check(m_presence->idleSeconds(m_tickReading->seconds));
}

double VelmoraSystemTray::elapsedSeconds() const
{
    return double(agent::Clock::instance().monotonicMSecs() - m_sessionStartMSecs) / 1000.0;
}

void VelmoraSystemTray::applyExtensionOffer(const agent::PolicyMessage& message)
{
    m_extendSeconds = message.extend.value_or(0);
    m_extendsLeft = message.extendsLeft.value_or(0);
    if (m_notifier)
        m_notifier->offerExtension(m_extendSeconds, m_extendsLeft);
    if (m_countdown)
        m_countdown->offerExtension(m_extendSeconds, m_extendsLeft);
    // The service's own words in the log: it says why no more time was given.
    if (!message.refused.isEmpty())
        agent::logger.info(
            QStringLiteral("The service gave no more time: {}"), agent::untrusted(message.refused));
    // Shown in the user's language where the service names the reason, else
    // in the service's own words.
    if (!message.refused.isEmpty() && m_notifier)
        m_notifier->notice(
            translate("notify", "No more time"), notice_texts::refusal(message.refusal, message.refused));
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
    if (!m_countdown) {
        m_countdown = std::make_unique<CountdownWindow>([]() -> std::optional<double> {
            const SessionPolicy::IdleReading reading = readIdle();
            if (!reading.error.isNull())
                return std::nullopt;
            return reading.seconds;
        });
        m_countdown->offerExtension(m_extendSeconds, m_extendsLeft);
        connect(m_countdown.get(), &CountdownWindow::extensionRequested, this,
            &VelmoraSystemTray::requestExtension);
    }
    return *m_countdown;
}

void VelmoraSystemTray::endSession(SessionPolicy::End /*reason*/)
{
    // Both limits end the same way; the checks have already logged why.
    quit(true);
}

// What the tray does for the user: the service's messages, its scripts and
// the About window of the tray menu.
void VelmoraSystemTray::displayMessage(const QVariantMap& data)
{
    m_dialogs.displayMessage(data);
}

void VelmoraSystemTray::executeScript(const QString& script)
{
    agent::logger.debug(QStringLiteral("Executing script"));
    // The executor deletes itself when its script has finished.
    auto* executor = new agent::ScriptExecutorThread(script);
    executor->start();
}

void VelmoraSystemTray::about()
{
    // Only the menu reaches this; without a menu there is no About window.
    if (menu)
        m_dialogs.about();
}
