/*
 * Starts the tray agent under a Spanish locale and checks from outside the process that its texts
 * are translated. A watcher object on the session bus collects the name the agent registers, and
 * that name is then the destination for reading the tooltip and the menu with dbus-send. The
 * dialog title is looked up on the X display with xdotool. The order matters: the watcher must be
 * on the bus before the agent starts, and the agent must have registered before anything can be
 * read.
 */
#include "Daemon.h"
#include "TestConfig.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QtTest>

// A status-notifier watcher on the test's session bus. With one present, Qt
// puts the tray icon on D-Bus (StatusNotifierItem) instead of the X tray, and
// its tooltip and menu become readable from outside the agent.
class FakeStatusNotifierWatcher : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)

public:
    // Says that a host is present to display items, without which a client may decide against the
    // D-Bus tray.
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList registeredItems() const { return items; }
    // Names in order of arrival, never removed. The test waits for the first one and uses it as a
    // bus destination.
    QStringList items;

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service) { items.append(service); }
    void RegisterStatusNotifierHost(const QString&) { }

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierHostRegistered();
};

// The real tray agent started under a Spanish locale, against the real
// service: its tooltip, its menu and a service message's title are Spanish.
class TestAgentLocale : public QObject
{
    Q_OBJECT

private:
    // Returns standard output and standard error together, so that a failed call shows its reason
    // in the test's message. The wait does not run this process's event loop, so the watcher
    // object cannot answer during it; use this only for objects in other processes.
    static QString dbusSend(const QStringList& arguments)
    {
        QProcess p;
        p.start(QStringLiteral("dbus-send"),
            QStringList { QStringLiteral("--session"), QStringLiteral("--print-reply") } + arguments);
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    }

    // The anchors demand the whole title. It is inserted into the pattern unescaped, so characters
    // special to regular expressions would act as such.
    static bool windowTitled(const QString& title)
    {
        QProcess p;
        p.start(QStringLiteral("xdotool"),
            { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                QLatin1Char('^') + title + QLatin1Char('$') });
        p.waitForFinished(10000);
        return p.exitCode() == 0 && !p.readAllStandardOutput().trimmed().isEmpty();
    }

private Q_SLOTS:
    void spanishSession()
    {
        QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run under scripts/test-desktop.sh");
        FakeStatusNotifierWatcher watcher;
        QDBusConnection bus = QDBusConnection::sessionBus();
        // The object is registered before the name, so whoever sees the name appear can call the
        // object at once.
        QVERIFY(bus.registerObject(
            QStringLiteral("/StatusNotifierWatcher"), &watcher, QDBusConnection::ExportAllContents));
        QVERIFY(bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));

        TestConfig config;
        service_test::Daemon service(config);
        QVERIFY(service.start());

        QProcess agent;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LANG"), QStringLiteral("es_ES.UTF-8"));
        // LC_ALL outranks LANG and the other LC_ variables, and LANGUAGE is removed because it
        // could still put another language first.
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("es_ES.UTF-8"));
        env.remove(QStringLiteral("LANGUAGE"));
        agent.setProcessEnvironment(env);
        agent.start(QStringLiteral(VELMORA_BUILD_DIR "/bin/VelmoraAgentUser"), {});
        // The agent's registration is a call into this process, so it is served only while the
        // event loop runs, as it does between these retries.
        QTRY_VERIFY_WITH_TIMEOUT(!watcher.items.isEmpty(), 30000);
        const QString item = watcher.items.first();

        // Tooltip: "<APPLICATION_TITLE>: " and the Spanish "Online".
        QString tooltip;
        // Reads afresh on each try, because the tooltip says connected only once the agent has
        // reached the service. The last output stays in tooltip for the failure message.
        const auto readTooltip = [&] {
            tooltip = dbusSend({ QStringLiteral("--dest=") + item, QStringLiteral("/StatusNotifierItem"),
                QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                QStringLiteral("string:org.kde.StatusNotifierItem"), QStringLiteral("string:ToolTip") });
            // The quotes are those dbus-send prints around a string, so the whole text has to
            // match, not a part of it.
            return tooltip.contains(QStringLiteral("\"Velmora Agent: Conectado\""));
        };
        QTRY_VERIFY2_WITH_TIMEOUT(readTooltip(), qPrintable(tooltip), 10000);

        // The context menu's one entry.
        const QString layout = dbusSend({ QStringLiteral("--dest=") + item, QStringLiteral("/MenuBar"),
            QStringLiteral("com.canonical.dbusmenu.GetLayout"), QStringLiteral("int32:0"),
            QStringLiteral("int32:-1"), QStringLiteral("array:string:") });
        // The layout was requested from the root, id 0, with depth -1 for all levels, so the label
        // is found wherever it sits in the menu.
        QVERIFY2(layout.contains(QStringLiteral("\"Acerca de\"")), qPrintable(layout));

        // A service message of level warning is titled in Spanish.
        const service_test::CtlResult sent = service_test::runCtl({ QStringLiteral("message"),
            QStringLiteral("--level"), QStringLiteral("warning"), QStringLiteral("Hola") });
        QCOMPARE(sent.status, 0);
        // Retried because the tool can return before the agent has put its dialog on screen.
        QTRY_VERIFY_WITH_TIMEOUT(windowTitled(QStringLiteral("Advertencia")), 10000);

        agent.terminate();
        QVERIFY(agent.waitForFinished(20000));
        // Read after the exit, so the log also holds what the agent wrote while shutting down.
        const QString log = QString::fromUtf8(agent.readAllStandardError());
        QCOMPARE(agent.exitCode(), 0);
        // The agent's own catalogues loaded (Qt's own may be missing).
        for (const QString& line : log.split(QLatin1Char('\n'))) {
            // Only a missing qtbase_es_ES catalogue is tolerated; the same message about another
            // file fails the test.
            if (line.contains(QStringLiteral("Failed to load translation from")))
                QVERIFY2(line.contains(QStringLiteral("/qtbase_es_ES")), qPrintable(line));
        }
    }
};

// The test process opens no window of its own and needs only an event loop for the watcher.
QTEST_GUILESS_MAIN(TestAgentLocale)
#include "tst_integration_agent_locale.moc"
