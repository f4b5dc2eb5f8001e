// The test desktops themselves: each kind comes up with its tray host (and
// window manager), a window started on it takes the focus there, and its
// buses carry no service installed on the machine.
#include "TestDesktop.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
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

const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");

// A D-Bus service file in FOLDER/dbus-1/services that would start a
// notification server on a bus reading that folder.
bool plantNotificationService(const QString& folder)
{
    if (!QDir().mkpath(folder + QStringLiteral("/dbus-1/services")))
        return false;
    QFile file(folder + QStringLiteral("/dbus-1/services/velmora-test-notifier.service"));
    return file.open(QIODevice::WriteOnly)
        && file.write("[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/sleep 30\n") > 0;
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

    // A notification server installed on the machine (scripts/install-deps.sh
    // installs xfce4-notifyd for this) or found through the caller's
    // XDG_DATA_DIRS is not started on the test desktop's buses: a test's
    // notification double would lose its name to it.
    void busesStartNoServiceOfTheMachine_data()
    {
        QTest::addColumn<bool>("planted");
        QTest::newRow("installed on the machine") << false;
        QTest::newRow("in XDG_DATA_DIRS") << true;
    }

    void busesStartNoServiceOfTheMachine()
    {
        QFETCH(bool, planted);
        QTemporaryDir data;
        const QByteArray dataDirs = qgetenv("XDG_DATA_DIRS");
        if (planted) {
            QVERIFY(plantNotificationService(data.path()));
            qputenv("XDG_DATA_DIRS", QFile::encodeName(data.path()));
        } else {
            QVERIFY2(QFile::exists(QStringLiteral("/usr/share/dbus-1/services/"
                                                  "org.xfce.xfce4-notifyd.Notifications.service")),
                "xfce4-notifyd is not installed (scripts/install-deps.sh)");
        }
        TestDesktop desktop(TestDesktop::Host::NoTray, false);
        qputenv("XDG_DATA_DIRS", dataDirs);
        QVERIFY(desktop.ready());

        for (QDBusConnection bus : { desktop.sessionBus(), desktop.systemBus() }) {
            QVERIFY(bus.isConnected());
            QCOMPARE(bus.interface()->activatableServiceNames().value(),
                QStringList { QStringLiteral("org.freedesktop.DBus") });
            const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(kNotifications,
                                                    QStringLiteral("/org/freedesktop/Notifications"),
                                                    kNotifications, QStringLiteral("GetServerInformation")),
                QDBus::Block, 5000);
            QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
            QCOMPARE(reply.errorName(), QDBusError::errorString(QDBusError::ServiceUnknown));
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
