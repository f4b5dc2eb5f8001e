#include "VelmoraSystemTray.h"

#include "Globals.h"
#include "MessagesProcessor.h"
#include "config/Config.h"
#include "log/Logger.h"
#include "operations/Operations.h"
#include "utils/Clock.h"
#include "utils/Errors.h"

#include <QApplication>
#include <QMenu>
#include <QTimer>

namespace {

constexpr int kCheckIntervalMs = 5000;

} // namespace

VelmoraSystemTray::VelmoraSystemTray(QApplication* app_, QWidget* parent)
    : QSystemTrayIcon(parent)
    , app(app_)
{
    const agent::Config& cfg = agent::config();

    images = std::make_unique<TrayIconImages>();
    setIcon(images->online());
    setOnline();

    if (cfg.TRAY_MENU_ENABLED) {
        menu = std::make_unique<QMenu>(parent);
        QAction* aboutAction = menu->addAction(translate("agent", "About"));
        connect(aboutAction, &QAction::triggered, this, &VelmoraSystemTray::about);
        setContextMenu(menu.get());
    }

    // Connects to the service, blocking while it retries.
    ipc.open();

    sessionStart = agent::Clock::instance().currentDateTime();
    sessionStartMSecs = agent::Clock::instance().monotonicMSecs();

    timer = std::make_unique<QTimer>();
    timer->setSingleShot(false);
    connect(timer.get(), &QTimer::timeout, this, &VelmoraSystemTray::checkTimers);

    if (!ipc->isAlive())
        throw agent::AgentError(QStringLiteral("No connection to service, exiting."));

    stopped = false;

    connect(&policy, &SessionPolicy::endRequested, this, &VelmoraSystemTray::endSession);
    // Where no notification server answers, the tray's own balloon shows the warning.
    notifier = std::make_unique<DesktopNotifier>(
        [this](const QString& summary, const QString& body) { showMessage(summary, body, Critical); });
    connect(&policy, &SessionPolicy::idleWarning, notifier.get(), &DesktopNotifier::warnIdle);
    connect(&policy, &SessionPolicy::idleWarningWithdrawn, notifier.get(), &DesktopNotifier::userActive);
    // The written warning at 300 s stays in the log; what the user sees are the stages.
    policy.setStages(cfg.sessionWarnings);
    connect(&policy, &SessionPolicy::stageReached, notifier.get(), &DesktopNotifier::warnSession);
    connect(notifier.get(), &DesktopNotifier::extensionRequested, this, &VelmoraSystemTray::requestExtension);
    // The countdown is one of the things SESSION_NOTIFY shows (read at each tick).
    connect(&policy, &SessionPolicy::finalStretch, this, [this](SessionPolicy::End limit, double remaining) {
        if (agent::config().SESSION_NOTIFY)
            countdownWindow().countDown(limit, remaining);
    });
    connect(&policy, &SessionPolicy::finalStretchLeft, this, [this](SessionPolicy::End limit) {
        if (countdown)
            countdown->withdraw(limit);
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
    images->showOffline(*this);
}

void VelmoraSystemTray::setOnline()
{
    images->showOnline(*this);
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
