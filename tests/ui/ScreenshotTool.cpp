// Renders the tray icon, the message dialog at each level, the About window,
// a limit stage (the balloon) and the countdown of the last minute
// to PNG files in OUTPUT_DIR, or the whole desktop with the tray and a
// message to one file:
//     ui_screenshots OUTPUT_DIR
//     ui_screenshots --desktop FILE
// It runs the real tray controller against an in-process test service on the
// desktop DISPLAY names; scripts/screenshots.sh provides one with a tray host
// and a window manager, so the windows carry their titles. On Wayland the
// desktop is taken with grim.
#include "About.h"
#include "CountdownWindow.h"
#include "TestConfig.h"
#include "TestService.h"
#include "VelmoraMessageDialog.h"
#include "VelmoraSystemTray.h"
#include "ipc/session/MessageKinds.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTimer>
#include <QtTest>
#include <cstdio>

namespace {

QString g_outDir;
bool g_ok = true;

void save(const QPixmap& pixmap, const QString& name)
{
    const QString path = g_outDir + QLatin1Char('/') + name;
    if (pixmap.isNull() || !pixmap.save(path)) {
        std::fprintf(stderr, "ui_screenshots: cannot write %s\n", qPrintable(path));
        g_ok = false;
        return;
    }
    std::printf("%s\n", qPrintable(path));
}

// The window with its frame, as the screen shows it.
void grabWindow(QWidget* window, const QString& name)
{
    if (!window || !QTest::qWaitForWindowExposed(window)) {
        std::fprintf(stderr, "ui_screenshots: no window for %s\n", qPrintable(name));
        g_ok = false;
        return;
    }
    // Let the window manager put its frame and title around the window.
    QTest::qWait(600);
    const QRect r = window->frameGeometry();
    save(QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()), name);
}

VelmoraMessageDialog* messageDialog()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<VelmoraMessageDialog*>(w))
            return d;
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    const bool desktop = argc == 3 && qstrcmp(argv[1], "--desktop") == 0;
    if (argc != 2 && !desktop) {
        std::fprintf(stderr, "usage: ui_screenshots OUTPUT_DIR | --desktop FILE\n");
        return 2;
    }
    const QString target = QString::fromLocal8Bit(argv[argc - 1]);
    g_outDir = desktop ? QFileInfo(target).absolutePath() : target;
    QDir().mkpath(g_outDir);

    TestConfig config({ QStringLiteral("LOG_LEVEL = warning"), QStringLiteral("SESSION_NOTIFY = true") });
    TestService service;
    service.start();
    VelmoraSystemTray tray(&app);
    tray.show();
    if (!service.waitForRequest(agent::REQ_LOGIN, 15000)) {
        std::fprintf(stderr, "ui_screenshots: the tray agent did not log in\n");
        return 1;
    }

    if (desktop) {
        // The whole screen: the icon in the desktop's tray and a message that
        // came while the user worked in another window (which keeps the focus).
        QTest::qWait(1500);
        tray.displayMessage({ { QStringLiteral("level"), QStringLiteral("warning") },
            { QStringLiteral("message"),
                QStringLiteral("This desktop will be restarted for maintenance at 18:00. Please save "
                               "your work before then.") } });
        VelmoraMessageDialog* dialog = messageDialog();
        if (!dialog || !QTest::qWaitForWindowExposed(dialog)) {
            std::fprintf(stderr, "ui_screenshots: the message dialog did not show\n");
            return 1;
        }
        QTest::qWait(1000);
        if (QGuiApplication::platformName() == QLatin1String("wayland")) {
            // A Wayland client cannot read the screen: the compositor's
            // screen-copy protocol can, through grim.
            if (QProcess::execute(QStringLiteral("grim"), { target }) != 0) {
                std::fprintf(stderr, "ui_screenshots: grim cannot take %s\n", qPrintable(target));
                return 1;
            }
            std::printf("%s\n", qPrintable(target));
        } else {
            save(QGuiApplication::primaryScreen()->grabWindow(0), QFileInfo(target).fileName());
        }
        tray.hide();
        return g_ok ? 0 : 1;
    }

    // The tray icon in its tray, with some of the panel around it.
    QTest::qWait(1000);
    const QRect icon = tray.geometry();
    if (icon.isValid()) {
        const QRect area
            = icon.adjusted(-96, -12, 12, 12).intersected(QGuiApplication::primaryScreen()->geometry());
        save(QGuiApplication::primaryScreen()
                 ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                 .scaled(area.size() * 3, Qt::KeepAspectRatio, Qt::FastTransformation),
            QStringLiteral("tray-icon.png"));
    } else {
        std::fprintf(stderr, "ui_screenshots: the tray icon has no place on screen\n");
        g_ok = false;
    }

    const struct
    {
        const char* level;
        const char* text;
        const char* file;
    } messages[] = {
        { "error",
            "Your desktop could not be saved to the server. Please save your work and contact "
            "your administrator.",
            "message-error.png" },
        { "warning",
            "This desktop will be restarted for maintenance at 18:00. Please save your work "
            "before then.",
            "message-warning.png" },
        { "info",
            "A new version of the office suite is available and will be installed at your next "
            "login.",
            "message-information.png" },
    };
    for (const auto& m : messages) {
        tray.displayMessage({ { QStringLiteral("level"), QString::fromLatin1(m.level) },
            { QStringLiteral("message"), QString::fromLatin1(m.text) } });
        grabWindow(messageDialog(), QString::fromLatin1(m.file));
        if (VelmoraMessageDialog* d = messageDialog())
            d->closeDialog();
    }

    // The About window runs modally: grab and close it from inside its run.
    QTimer::singleShot(0, &app, [] {
        QWidget* about = QApplication::activeModalWidget();
        grabWindow(about, QStringLiteral("about.png"));
        if (about)
            about->close();
    });
    tray.about();

    // A stage before the end of a maximum session, with the offer of more
    // time. The desktop has no notification server, so the tray's balloon
    // shows what the notification would say.
    tray.information({ { QStringLiteral("maxSession"), 280 }, { QStringLiteral("extend"), 600 },
        { QStringLiteral("extendsLeft"), 2 } });
    tray.checkTimers();
    QWidget* balloon = nullptr;
    for (int i = 0; i < 50 && !balloon; ++i) {
        QTest::qWait(100);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->inherits("QBalloonTip") && w->isVisible())
                balloon = w;
    }
    grabWindow(balloon, QStringLiteral("notification-stage.png"));

    // The last minute of a maximum session, counted down over the user's work.
    CountdownWindow countdown({});
    countdown.offerExtension(600, 2);
    countdown.countDown(SessionPolicy::End::MaxSession, 42);
    countdown.move(480, 300);
    grabWindow(&countdown, QStringLiteral("countdown.png"));

    tray.hide();
    return g_ok ? 0 : 1;
}
