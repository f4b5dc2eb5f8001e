#include "AgentMain.h"

#include "Globals.h"
#include "SigTermHandler.h"
#include "VelmoraSystemTray.h"
#include "config/Config.h"
#include "log/Logger.h"
#include "operations/Operations.h"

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
    // "en", then Qt's own catalogue.
    QTranslator qt_translator;
    QTranslator failback_translator;
    QTranslator default_translator;
    const QString context = cfg.QT5_TRANSLATE_CONTEXT + QLatin1Char('_');
    loadTranslator(app, qt_translator, QStringLiteral("qtbase_") + defaultLocale,
        QLibraryInfo::location(QLibraryInfo::TranslationsPath));
    loadTranslator(app, failback_translator, context + failbackLocale, cfg.QT5_TRANSLATE_DIR);
    loadTranslator(app, default_translator, context + defaultLocale, cfg.QT5_TRANSLATE_DIR);

    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        agent::logger.error(QStringLiteral("I couldn't detect any system tray on this system."));
        return 1;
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

    trayIcon->setStartupIdleDuration(kStartupIdleDuration);

    trayIcon->show();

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
        } catch (...) {
            // A failed logoff changes nothing in how the agent ends.
        }
    }

    // The tray controller's destructor stops the link thread and waits for it
    // a bounded time; the controller goes before the application object.
    return res;
}
