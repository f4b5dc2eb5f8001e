// The test desktops themselves: each kind comes up with its tray host (and
// window manager), and a window started on it takes the focus there.
#include "TestDesktop.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QtTest>
#include <X11/Xlib.h>

namespace {

// Whether some client owns the system-tray selection of screen 0 (an XEmbed
// tray host is there).
bool trayOwned(const QString& display)
{
    Display* dpy = XOpenDisplay(display.toLocal8Bit().constData());
    if (!dpy)
        return false;
    const Window owner = XGetSelectionOwner(dpy, XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False));
    XCloseDisplay(dpy);
    return owner != None;
}

} // namespace

class TestTestDesktop : public QObject
{
    Q_OBJECT

private slots:
    void hosts_data()
    {
        QTest::addColumn<int>("host");
        QTest::newRow("xembed") << int(TestDesktop::Host::XEmbed);
        QTest::newRow("sni") << int(TestDesktop::Host::Sni);
    }

    void hosts()
    {
        QFETCH(int, host);
        TestDesktop desktop { TestDesktop::Host(host) };
        QVERIFY(desktop.ready());
        QVERIFY(desktop.display() != qEnvironmentVariable("DISPLAY"));
        QVERIFY(trayOwned(desktop.display()));

        QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.kde.StatusNotifierWatcher"),
            QStringLiteral("/StatusNotifierWatcher"), QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierWatcher")
            << QStringLiteral("IsStatusNotifierHostRegistered");
        const QDBusMessage reply = desktop.sessionBus().call(get, QDBus::Block, 5000);
        if (TestDesktop::Host(host) == TestDesktop::Host::Sni) {
            QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
            QCOMPARE(reply.arguments().value(0).value<QDBusVariant>().variant().toBool(), true);
        } else {
            // No watcher: Qt takes the XEmbed path there.
            QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
        }
    }

    void windowManagerFocusesNewWindows()
    {
        TestDesktop desktop(TestDesktop::Host::NoTray, true);
        QVERIFY(desktop.ready());
        QProcess window;
        window.setProcessEnvironment(desktop.environment());
        window.start(QStringLiteral("xmessage"),
            { QStringLiteral("-name"), QStringLiteral("focus-probe"), QStringLiteral("-title"),
                QStringLiteral("focus-probe"), QStringLiteral("typing here") });
        QVERIFY(window.waitForStarted());
        const QString probe = desktop.run(QStringLiteral("xdotool"),
            { QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"),
                QStringLiteral("focus-probe") });
        QVERIFY(!probe.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(
            desktop.run(QStringLiteral("xdotool"), { QStringLiteral("getwindowfocus") }),
            probe.section(QLatin1Char('\n'), 0, 0), 5000);
        window.kill();
        window.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TestTestDesktop)
#include "tst_desktop_hosts.moc"
