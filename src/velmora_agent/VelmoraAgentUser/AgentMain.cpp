#include "AgentMain.h"

#include "Globals.h"
#include "SigTermHandler.h"
#include "TrayWatcher.h"
#include "VelmoraSystemTray.h"
#include "config/Config.h"
#include "log/Logger.h"
#include "operations/Operations.h"
#include "utils/Errors.h"

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QThread>
#include <QTranslator>
#include <memory>

namespace {

// Idle duration until the service sends its own limit: 16 hours, in seconds.
constexpr int kStartupIdleDuration = 57600;

const QString kNotRunning = QStringLiteral(
    "Velmora Service is not running, or it can't contact with Velmora Server. User Tools stopped");

void loadTranslator(QApplication* app, QTranslator& translator, const QString& base, const QString& dir)
{
    if (translator.load(base, dir)) {
        app->installTranslator(&translator);
        return;
    }
    agent::logger.warn(QStringLiteral("Failed to load translation from %1").arg(QDir(dir).filePath(base)));
}

// Says when the tray has come. Qt chooses between a StatusNotifier tray and
// an XEmbed one once, when the first icon is made: a StatusNotifier watcher
// that comes later is used only when it also takes XEmbed icons (as
// xfce4-panel does).
void watchForTray(QSystemTrayIcon& icon)
{
    auto* watcher = new TrayWatcher(&icon);
    QObject::connect(watcher, &TrayWatcher::trayAppeared, &icon, [&icon, shown = false]() mutable {
        if (shown)
            return;
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            agent::logger.debug(
                QStringLiteral("A StatusNotifier watcher appeared; waiting for a tray that takes the icon"));
            return;
        }
        shown = true;
        icon.show();
        agent::logger.info(QStringLiteral("A system tray appeared: the icon is shown"));
    });
}

} // namespace

int runAgent(const CommandLineArgs& args, int& argc, char** argv)
{
    const agent::Config& cfg = agent::config();

    std::unique_ptr<QApplication> ownApp;
    QApplication* app = args.app;
    if (!app) {
        ownApp = std::make_unique<QApplication>(argc, argv);
        app = ownApp.get();
    }

    QCoreApplication::setOrganizationName(cfg.ORGANIZATION_NAME);
    QCoreApplication::setOrganizationDomain(cfg.ORGANIZATION_DOMAIN);
    QCoreApplication::setApplicationName(cfg.APPLICATION_TITLE);

    const QString defaultLocale = QLocale::system().name();
    const QString failbackLocale = QStringLiteral("en");

    // Qt consults the translator installed last first: system locale, then
    // "en", then Qt's own catalogue. Every locale tries all three, the C
    // (POSIX) one too: its misses are logged like any other, so the log
    // says which catalogues a session got.
    QTranslator qt_translator;
    QTranslator failback_translator;
    QTranslator default_translator;
    const QString context = cfg.QT5_TRANSLATE_CONTEXT + QLatin1Char('_');
    loadTranslator(app, qt_translator, QStringLiteral("qtbase_") + defaultLocale,
        QLibraryInfo::location(QLibraryInfo::TranslationsPath));
    loadTranslator(app, failback_translator, context + failbackLocale, cfg.QT5_TRANSLATE_DIR);
    loadTranslator(app, default_translator, context + defaultLocale, cfg.QT5_TRANSLATE_DIR);

    // Qt looks for the tray once; TRAY_REQUIRED false lets the agent do its
    // work without an icon and show it when a tray comes (TrayWatcher).
    const bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
    if (!trayAvailable) {
        if (cfg.TRAY_REQUIRED) {
            agent::logger.error(QStringLiteral("I couldn't detect any system tray on this system."));
            return 1;
        }
        agent::logger.info(
            QStringLiteral("No system tray on this desktop: running without the icon until a tray appears"));
    }

    QApplication::setQuitOnLastWindowClosed(false);

    std::unique_ptr<VelmoraSystemTray> tray;
    // Declared after `tray`, so trayIcon is cleared before the controller goes.
    struct TrayIconReset
    {
        ~TrayIconReset() { trayIcon = nullptr; }
    } trayIconReset;
    try {
        tray = std::make_unique<VelmoraSystemTray>(app);
    } catch (const std::exception& e) {
        agent::logger.exception();
        agent::logger.error(e);
        agent::logger.error(kNotRunning);
        return 1;
    } catch (...) {
        agent::logger.exception();
        agent::logger.error(kNotRunning);
        return 1;
    }
    trayIcon = tray.get();

    // Before the icon is shown; the service's idle limit comes later through
    // the event loop and replaces it. A failure here is not caught: the
    // program stops with the error on standard error and status 1.
    agent::operations().initIdleDuration(kStartupIdleDuration);

    // Without a tray Qt keeps the icon to be shown and puts it into an
    // XEmbed tray as soon as one takes the selection.
    trayIcon->show();
    if (!trayAvailable)
        watchForTray(*trayIcon);

    QString sigError;
    if (!installSigTermHandler(&sigError))
        agent::logger.warn(QStringLiteral("SIGTERM handler not installed (%1)").arg(sigError));

    const int res = app->exec();

    agent::logger.debug(QStringLiteral("Exiting"));
    trayIcon->quit();

    if (doLogoff) {
        // The event loop no longer runs: a plain blocking pause.
        try {
            QThread::sleep(1);
            agent::operations().loggoff();
        } catch (const agent::AgentError& e) {
            // A failed logoff changes nothing in how the agent ends, but the
            // admin must be able to see why the session stayed.
            agent::logger.warn(QStringLiteral("Logoff failed ({})"), e.message());
        } catch (...) {
            agent::logger.warn(QStringLiteral("Logoff failed"));
        }
    }

    // The tray controller's destructor stops the link thread and waits for it
    // a bounded time; the controller goes before the application object.
    return res;
}
