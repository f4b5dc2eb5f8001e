#include "VelmoraSystemTray.h"

#include "About.h"
#include "Globals.h"
#include "MessagesProcessor.h"
#include "VelmoraMessageDialog.h"
#include "config/Config.h"
#include "log/Logger.h"
#include "operations/Operations.h"
#include "utils/Clock.h"
#include "utils/Errors.h"

#include <QApplication>
#include <QBitmap>
#include <QFileInfo>
#include <QMenu>
#include <QPixmap>
#include <QTimer>

namespace {

constexpr int kCheckIntervalMs = 5000;
// How long the end of the process waits for the stopped link thread. Its loop
// ends as soon as the client is stopped; only the 2-second pause at the start
// of its run can hold it that long.
constexpr unsigned long kLinkThreadWaitMs = 5000;

} // namespace

VelmoraSystemTray::VelmoraSystemTray(QApplication* app_, QWidget* parent)
    : QSystemTrayIcon(parent)
    , app(app_)
{
    const agent::Config& cfg = agent::config();

    if (cfg.QT5_USES_FAVICON_FILE && QFileInfo(cfg.QT5_FAVICON_FILE).isFile()) {
        agent::logger.warn(QStringLiteral("Create tray icon from static file %1").arg(cfg.QT5_FAVICON_FILE));
        icon = QIcon(cfg.QT5_FAVICON_FILE);
    } else {
        QIcon::setThemeSearchPaths({ cfg.IMG_DIR });
        QIcon::setThemeName(cfg.QT5_THEME_NAME);
        icon = QIcon::fromTheme(cfg.QT5_ICON_FILE);
    }
    if (icon.isNull())
        throw agent::AgentError(QStringLiteral("Tray icon not available"));

    const QList<QSize> sizes = icon.availableSizes(QIcon::Normal, QIcon::Off);
    if (sizes.isEmpty())
        throw agent::AgentError(QStringLiteral("Tray icon sizes not available"));
    const QSize size = sizes.first();

    icon_online = QIcon(icon.pixmap(size));

    // Offline: the online image's outline in flat gray.
    QPixmap offline = icon_online.pixmap(size);
    const QBitmap mask = offline.createMaskFromColor(QColor(QStringLiteral("transparent")), Qt::MaskInColor);
    offline.fill(QColor(QStringLiteral("gray")));
    offline.setMask(mask);
    icon_offline = QIcon(offline);

    setIcon(icon_online);
    setOnline();

    if (cfg.TRAY_MENU_ENABLED) {
        aboutDlg = std::make_unique<About>(parent);
        menu = std::make_unique<QMenu>(parent);
        QAction* aboutAction = menu->addAction(translate("agent", "About"));
        connect(aboutAction, &QAction::triggered, this, &VelmoraSystemTray::about);
        setContextMenu(menu.get());
    }

    // Owned here until its thread starts; a failure before then frees it.
    auto link = std::make_unique<MessagesProcessor>();
    ipc = link.get();

    sessionStart = agent::Clock::instance().currentDateTime();
    maxIdleTime.reset();
    showIdleWarn = true;
    maxSessionTime.reset();
    showMaxSessionWarn = true;

    timer = std::make_unique<QTimer>();
    timer->setSingleShot(false);
    connect(timer.get(), &QTimer::timeout, this, &VelmoraSystemTray::checkTimers);

    if (!ipc->isAlive())
        throw agent::AgentError(QStringLiteral("No connection to service, exiting."));

    stopped = false;

    // All connections exist before the thread starts; the thread emits, this
    // object lives on the GUI thread, so every call arrives queued, in order.
    connect(ipc, &MessagesProcessor::disconnect, this, &VelmoraSystemTray::disconnect);
    connect(ipc, &MessagesProcessor::displayMessage, this, &VelmoraSystemTray::displayMessage);
    connect(ipc, &MessagesProcessor::information, this, &VelmoraSystemTray::information);
    connect(ipc, &MessagesProcessor::exit, this, [this] { quit(); });
    connect(ipc, &MessagesProcessor::logoff, this, &VelmoraSystemTray::logoff);
    connect(ipc, &MessagesProcessor::script, this, &VelmoraSystemTray::executeScript);

    ipc->requestInformation();

    msgDlg = std::make_unique<VelmoraMessageDialog>();
    msgDlg->setWindowFlags(Qt::WindowSystemMenuHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    msgDlg->setFixedSize(msgDlg->size());

    timer->start(kCheckIntervalMs);
    graceTimerShots = 6;

    ipc->start();
    link.release();
    try {
        ipc->sendLogin(agent::operations().getCurrentUser());
    } catch (...) {
        // The constructor fails, so no destructor will run: end the thread here.
        timer->stop();
        releaseLink();
        throw;
    }
}

VelmoraSystemTray::~VelmoraSystemTray()
{
    releaseLink();
}

void VelmoraSystemTray::releaseLink()
{
    if (!ipc)
        return;
    // quit() may have failed before it stopped the link (its errors are
    // swallowed), so stop it here again. Destroying a running QThread aborts
    // the process: when the thread does not end in time, leave it alive.
    ipc->stop();
    if (ipc->wait(kLinkThreadWaitMs))
        delete ipc;
    ipc = nullptr;
}

void VelmoraSystemTray::setOffline()
{
    setIcon(icon_offline);
    setToolTip(
        QStringLiteral("%1: %2").arg(agent::config().APPLICATION_TITLE, translate("agent", "Offline")));
}

void VelmoraSystemTray::setOnline()
{
    setIcon(icon_online);
    setToolTip(QStringLiteral("%1: %2").arg(agent::config().APPLICATION_TITLE, translate("agent", "Online")));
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
