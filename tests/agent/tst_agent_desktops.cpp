// The tray agent on real desktops, from outside as a user meets it: openbox
// as window manager with either xfce4-panel's StatusNotifier tray or trayer's
// XEmbed tray, and GNOME Shell with its AppIndicator extension (a heavy
// desktop: its row runs only with VELMORA_TEST_HEAVY=1, as the ctest entry
// test_agent_desktops_gnome sets). The icon is in the tray with its tooltip and menu, a message
// never takes the keyboard from the window the user types in, About blocks
// nothing and comes back when chosen again, and a logoff ends the agent.
#include "AgentProcess.h"
#include "FakeLogindProcess.h"
#include "ServiceFixture.h"
#include "TestDesktop.h"
#include "ipc/pickle/Pickle.h"
#include "ipc/session/MessageKinds.h"

#include <QRegularExpression>
#include <QtTest>

namespace {

const QString kProbe = QStringLiteral("velmora-focus-probe");

QString longText(const QString& word)
{
    QString text;
    for (int i = 0; i < 400; ++i)
        text += QStringLiteral("%1%2 ").arg(word).arg(i);
    return text;
}

} // namespace

class TestAgentDesktops : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestDesktop> m_desktop;
    ServiceFixture m_fixture;

    QString xdotool(const QStringList& args) const { return m_desktop->run(QStringLiteral("xdotool"), args); }
    // Visible windows whose title is exactly `title`.
    QStringList windowsTitled(const QString& title) const
    {
        const QString out
            = xdotool({ QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$') });
        return out.isEmpty() ? QStringList() : out.split(QLatin1Char('\n'));
    }
    QString activeWindow() const { return xdotool({ QStringLiteral("getactivewindow") }); }
    QString dbusSend(const QStringList& args) const
    {
        QProcess p;
        p.setProcessEnvironment(m_desktop->environment());
        p.start(QStringLiteral("dbus-send"),
            QStringList { QStringLiteral("--session"), QStringLiteral("--print-reply") } + args);
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    }
    void sendMessage(const QString& level, const QString& text)
    {
        QCOMPARE(m_fixture.service->sendToAll(agent::MSG_MESSAGE,
                     agent::pickle::dumps(
                         { { QStringLiteral("level"), level }, { QStringLiteral("message"), text } })),
            1);
    }

    // The StatusNotifier item of the agent: "service" and object path.
    QPair<QString, QString> sniItem(qint64 pid) const
    {
        const QString reply = dbusSend({ QStringLiteral("--dest=org.kde.StatusNotifierWatcher"),
            QStringLiteral("/StatusNotifierWatcher"), QStringLiteral("org.freedesktop.DBus.Properties.Get"),
            QStringLiteral("string:org.kde.StatusNotifierWatcher"),
            QStringLiteral("string:RegisteredStatusNotifierItems") });
        const QRegularExpression item(QStringLiteral("string \"([^\"]+)\""));
        auto it = item.globalMatch(reply);
        while (it.hasNext()) {
            const QString entry = it.next().captured(1);
            if (!entry.contains(QString::number(pid)))
                continue;
            const int slash = entry.indexOf(QLatin1Char('/'));
            if (slash < 0)
                return { entry, QStringLiteral("/StatusNotifierItem") };
            return { entry.left(slash), entry.mid(slash) };
        }
        return {};
    }

    // Chooses "About" in the tray icon's menu, the way the host offers it.
    // The host's menu: the item's D-Bus menu for a StatusNotifier host (the
    // item's bus name), else a right click on the embedded icon window.
    void chooseAbout(const QString& service, const QString& iconWindow)
    {
        if (!service.isEmpty()) {
            const QString layout = dbusSend({ QStringLiteral("--dest=") + service, QStringLiteral("/MenuBar"),
                QStringLiteral("com.canonical.dbusmenu.GetLayout"), QStringLiteral("int32:0"),
                QStringLiteral("int32:-1"), QStringLiteral("array:string:") });
            // The entry's id: the last "int32 N" before its label.
            const int label = layout.indexOf(QStringLiteral("\"About\""));
            QVERIFY2(label > 0, qPrintable(layout));
            const QRegularExpression idRe(QStringLiteral("int32 (\\d+)"));
            QString id;
            auto it = idRe.globalMatch(layout.left(label));
            while (it.hasNext())
                id = it.next().captured(1);
            QVERIFY2(!id.isEmpty(), qPrintable(layout));
            const QString reply = dbusSend({ QStringLiteral("--dest=") + service, QStringLiteral("/MenuBar"),
                QStringLiteral("com.canonical.dbusmenu.Event"), QStringLiteral("int32:") + id,
                QStringLiteral("string:clicked"), QStringLiteral("variant:int32:0"),
                QStringLiteral("uint32:0") });
            QVERIFY2(!reply.contains(QStringLiteral("Error")), qPrintable(reply));
        } else {
            xdotool({ QStringLiteral("mousemove"), QStringLiteral("--window"), iconWindow,
                QStringLiteral("4"), QStringLiteral("4"), QStringLiteral("click"), QStringLiteral("3") });
            QTest::qWait(500); // the menu pops up and grabs the keyboard
            xdotool({ QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Return") });
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        for (const char* tool : { "xdotool", "xev", "dbus-send", "xwininfo" }) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(
                    QStringLiteral("%1 is missing (scripts/install-deps.sh)").arg(QLatin1String(tool))));
        }
    }

    void cleanup()
    {
        m_fixture.down();
        m_desktop.reset();
    }

    void onTheDesktop_data()
    {
        QTest::addColumn<int>("hostKind");
        QTest::newRow("xfce4-panel StatusNotifier + openbox") << int(TestDesktop::Host::Sni);
        QTest::newRow("trayer XEmbed + openbox") << int(TestDesktop::Host::XEmbed);
        // GNOME Shell is a heavy desktop: its row exists only in the stage
        // that runs it (test_agent_desktops_gnome sets VELMORA_TEST_HEAVY).
        if (qEnvironmentVariableIntValue("VELMORA_TEST_HEAVY") == 1)
            QTest::newRow("GNOME Shell + AppIndicator") << int(TestDesktop::Host::Gnome);
    }
    void onTheDesktop()
    {
        QFETCH(int, hostKind);
        const auto host = TestDesktop::Host(hostKind);
        const bool statusNotifier = host == TestDesktop::Host::Sni || host == TestDesktop::Host::Gnome;
        FakeLogindProcess logind;
        QVERIFY(logind.ready());
        m_desktop = std::make_unique<TestDesktop>(host, true);
        QVERIFY(m_desktop->ready());
        m_fixture.up({ QStringLiteral("TRAY_MENU_ENABLED = true"),
            QStringLiteral("APPLICATION_TITLE = Velmora Agent") });

        QProcessEnvironment env = m_desktop->environment();
        env.insert(QStringLiteral("VELMORA_AGENT_CONFIG"), m_fixture.config->path());
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        // The desktop's own display and session bus; logind is the test's.
        env.insert(
            QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS"));
        AgentProcess agent({}, env);
        QVERIFY2(m_fixture.service->waitForRequest(agent::REQ_LOGIN, 30000), qPrintable(agent.log()));

        // The icon is in the tray: registered with the watcher (tooltip and
        // menu read back over D-Bus), or embedded into trayer.
        QString iconWindow;
        QString sniService;
        if (statusNotifier) {
            QPair<QString, QString> item;
            QTRY_VERIFY2_WITH_TIMEOUT(
                !(item = sniItem(agent.pid())).first.isEmpty(), qPrintable(agent.log()), 15000);
            sniService = item.first;
            QString tooltip;
            QTRY_VERIFY2_WITH_TIMEOUT(
                (tooltip = dbusSend({ QStringLiteral("--dest=") + item.first, item.second,
                     QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                     QStringLiteral("string:org.kde.StatusNotifierItem"), QStringLiteral("string:ToolTip") }))
                    .contains(QStringLiteral("\"Velmora Agent: Online\"")),
                qPrintable(tooltip), 10000);
            const QString menu = dbusSend({ QStringLiteral("--dest=") + item.first, item.second,
                QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                QStringLiteral("string:org.kde.StatusNotifierItem"), QStringLiteral("string:Menu") });
            QVERIFY2(menu.contains(QStringLiteral("/MenuBar")), qPrintable(menu));
            const QString layout = dbusSend({ QStringLiteral("--dest=") + item.first,
                QStringLiteral("/MenuBar"), QStringLiteral("com.canonical.dbusmenu.GetLayout"),
                QStringLiteral("int32:0"), QStringLiteral("int32:-1"), QStringLiteral("array:string:") });
            QCOMPARE(layout.count(QStringLiteral("string \"label\"")), 1);
            QVERIFY2(layout.contains(QStringLiteral("\"About\"")), qPrintable(layout));
        } else {
            // The agent's one visible window at start is its icon, inside trayer.
            QTRY_VERIFY_WITH_TIMEOUT(
                !(iconWindow = xdotool({ QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                      QStringLiteral("--pid"), QString::number(agent.pid()) }))
                     .isEmpty(),
                15000);
            QCOMPARE(iconWindow.count(QLatin1Char('\n')), 0);
            const QString info = m_desktop->run(QStringLiteral("xwininfo"),
                { QStringLiteral("-id"), iconWindow, QStringLiteral("-children") });
            const QString root = m_desktop->run(QStringLiteral("xwininfo"), { QStringLiteral("-root") })
                                     .section(QStringLiteral("Window id: "), 1)
                                     .section(QLatin1Char(' '), 0, 0);
            const QString parent
                = info.section(QStringLiteral("Parent window id: "), 1).section(QLatin1Char(' '), 0, 0);
            QVERIFY2(!parent.isEmpty() && parent != root, qPrintable(info));
        }
        // No dialog exists until one is needed.
        QVERIFY(windowsTitled(QStringLiteral("Information")).isEmpty());

        // The user types in a window of their own; openbox focuses it.
        QProcess probe;
        probe.setProcessEnvironment(m_desktop->environment());
        probe.start(QStringLiteral("xev"), { QStringLiteral("-name"), kProbe });
        QVERIFY(probe.waitForStarted());
        auto killProbe = qScopeGuard([&] {
            probe.kill();
            probe.waitForFinished(2000);
        });
        const QString probeWindow = xdotool(
            { QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"), kProbe })
                                        .section(QLatin1Char('\n'), 0, 0);
        QVERIFY(!probeWindow.isEmpty());
        // GNOME Shell gives a new window that carries no user time no focus:
        // the user clicks into it.
        if (host == TestDesktop::Host::Gnome)
            xdotool({ QStringLiteral("windowactivate"), QStringLiteral("--sync"), probeWindow });
        QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), probeWindow, 5000);

        // A message arrives: shown, but the keyboard stays where it was, and
        // text and Return typed there neither reach nor close the dialog.
        sendMessage(QStringLiteral("info"), longText(QStringLiteral("first")));
        QTRY_COMPARE_WITH_TIMEOUT(windowsTitled(QStringLiteral("Information")).size(), 1, 10000);
        const QString dialog = windowsTitled(QStringLiteral("Information")).first();
        QTest::qWait(500); // what the window manager does with a new window, it has done
        QCOMPARE(activeWindow(), probeWindow);
        xdotool({ QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
            QStringLiteral("hello") });
        xdotool({ QStringLiteral("key"), QStringLiteral("Return") });
        QByteArray typed; // xev's account of the keys its window received
        QTRY_VERIFY_WITH_TIMEOUT(
            (typed += probe.readAllStandardOutput()).contains("keysym 0xff0d, Return"), 5000);
        QVERIFY(typed.contains("keysym 0x6f, o"));
        QTest::qWait(300);
        QCOMPARE(activeWindow(), probeWindow);
        QCOMPARE(windowsTitled(QStringLiteral("Information")), QStringList { dialog });

        // A second message replaces the text in the same window, still
        // without taking the keyboard.
        sendMessage(QStringLiteral("warning"), longText(QStringLiteral("second")));
        QTRY_COMPARE_WITH_TIMEOUT(windowsTitled(QStringLiteral("Warning")), QStringList { dialog }, 10000);
        QCOMPARE(activeWindow(), probeWindow);

        // The user closes it: Escape once they have focused it.
        xdotool({ QStringLiteral("windowactivate"), QStringLiteral("--sync"), dialog });
        xdotool({ QStringLiteral("key"), QStringLiteral("Escape") });
        QTRY_VERIFY_WITH_TIMEOUT(windowsTitled(QStringLiteral("Warning")).isEmpty(), 5000);

        // About from the tray menu; a message that arrives meanwhile can be
        // closed while About stays open.
        chooseAbout(sniService, iconWindow);
        QTRY_COMPARE_WITH_TIMEOUT(windowsTitled(QStringLiteral("About")).size(), 1, 10000);
        const QString about = windowsTitled(QStringLiteral("About")).first();
        sendMessage(QStringLiteral("error"), QStringLiteral("while About is open"));
        QTRY_COMPARE_WITH_TIMEOUT(windowsTitled(QStringLiteral("Error")), QStringList { dialog }, 10000);
        xdotool({ QStringLiteral("windowactivate"), QStringLiteral("--sync"), dialog });
        xdotool({ QStringLiteral("key"), QStringLiteral("Escape") });
        QTRY_VERIFY_WITH_TIMEOUT(windowsTitled(QStringLiteral("Error")).isEmpty(), 5000);
        QCOMPARE(windowsTitled(QStringLiteral("About")), QStringList { about });

        // Minimised, then chosen again: the same window comes back. (GNOME
        // Shell offers no minimising of this dialog: it stays mapped.)
        if (host != TestDesktop::Host::Gnome) {
            xdotool({ QStringLiteral("windowminimize"), QStringLiteral("--sync"), about });
            QTRY_VERIFY_WITH_TIMEOUT(windowsTitled(QStringLiteral("About")).isEmpty(), 5000);
        }
        chooseAbout(sniService, iconWindow);
        QTRY_COMPARE_WITH_TIMEOUT(windowsTitled(QStringLiteral("About")), QStringList { about }, 10000);
        QVERIFY2(!agent.log().contains(QStringLiteral("Recursive call")), qPrintable(agent.log()));
        xdotool({ QStringLiteral("windowactivate"), QStringLiteral("--sync"), about });
        xdotool({ QStringLiteral("key"), QStringLiteral("Escape") });
        QTRY_VERIFY_WITH_TIMEOUT(windowsTitled(QStringLiteral("About")).isEmpty(), 5000);

        // The service logs the session off: the agent says goodbye to the
        // service and ends. The request writes no line of its own on the GUI
        // thread: from the link's line to "Exiting" there is only the quit
        // (and the timer's ticks).
        QCOMPARE(m_fixture.service->sendToAll(agent::MSG_LOGOFF), 1);
        QVERIFY(m_fixture.service->waitForRequest(agent::REQ_LOGOUT, 10000));
        QVERIFY2(agent.finish(20000), qPrintable(agent.log()));
        QCOMPARE(agent.exitCode(), 0);
        const QStringList lines = agent.lines();
        const int request = lines.indexOf(
            QRegularExpression(QStringLiteral(R"(.* \[MessagesProcessor\] Got Message on User Space: %1:.*)")
                                   .arg(agent::MSG_LOGOFF)));
        const int exiting = lines.indexOf(QRegularExpression(QStringLiteral(R"(.* \[MainThread\] Exiting)")));
        QVERIFY2(request >= 0 && exiting > request, qPrintable(agent.log()));
        static const QRegularExpression tick(QStringLiteral(
            "^(Returning because maxSessionTime is zero|Remaining time: .*|User has been idle for: .*)$"));
        QStringList between;
        for (const QString& line : lines.mid(request + 1, exiting - request - 1))
            if (line.contains(QLatin1String(" [MainThread] "))
                && !tick.match(AgentProcess::messageOf(line)).hasMatch())
                between << line.section(QLatin1Char(' '), 2);
        QCOMPARE(between, QStringList { QStringLiteral("DEBUG [MainThread] Quit invoked, logoff: True") });
        QTRY_COMPARE_WITH_TIMEOUT(logind.terminations(),
            QStringList { QStringLiteral("Terminate /org/freedesktop/login1/session/c1") }, 10000);
    }
};

QTEST_GUILESS_MAIN(TestAgentDesktops)
#include "tst_agent_desktops.moc"
