// The tray agent where no tray is (TRAY_REQUIRED = false), run on a desktop
// without a tray host (scripts/test-desktop.sh --host none): it stays up, does
// its work without the icon, and puts the icon into a tray that starts later.
#include "AgentProcess.h"
#include "FakeNotificationsProcess.h"
#include "ServiceFixture.h"
#include "ipc/pickle/Pickle.h"
#include "ipc/session/MessageKinds.h"

#include <QtTest>

namespace {

// Runs xdotool in the test's own environment, hence on the display the test was started on.
// Neither exit status nor stderr is looked at, so a failed start or a timeout gives the same empty
// string as a search without a match.
QString xdotool(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    p.waitForFinished(10000);
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

// `how` adds the criterion, such as --name or --pid, and xdotool prints one window id per line.
// The empty check matters because splitting an empty string yields a list with one empty entry,
// which would count as one window.
QStringList visibleWindows(const QStringList& how)
{
    const QString out
        = xdotool(QStringList { QStringLiteral("search"), QStringLiteral("--onlyvisible") } + how);
    return out.isEmpty() ? QStringList() : out.split(QLatin1Char('\n'));
}

} // namespace

class TestAgentNoTray : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase skips the whole class, so on a desktop with a tray the test is
        // not run instead of failing on the missing "No system tray" line.
        if (qEnvironmentVariable("VELMORA_TEST_HOST") != QLatin1String("none"))
            QSKIP("runs on a desktop without a tray (ctest: test_agent_no_tray)");
        for (const char* tool : { "xdotool", "trayer", "xwininfo" }) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(
                    QStringLiteral("%1 is missing (scripts/install-deps.sh)").arg(QLatin1String(tool))));
        }
    }

    void worksWithoutTrayAndShowsIconWhenOneStarts()
    {
        ServiceFixture fixture;
        fixture.up({ QStringLiteral("TRAY_REQUIRED = false"), QStringLiteral("SESSION_NOTIFY = true") });
        FakeNotificationsProcess notifications;
        // The fake has to be ready before the agent starts, since the first tick may already send
        // the notification.
        QVERIFY(notifications.ready());
        // A maximum session inside the warning time: a notification at the first tick.
        fixture.service->setInformation({ { QStringLiteral("maxSession"), 240 } });
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The agent has to open real windows: an inherited platform such as offscreen would keep
        // them off the X display that xdotool searches.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        AgentProcess agent({}, env);
        QVERIFY2(fixture.service->waitForRequest(agent::REQ_LOGIN, 30000), qPrintable(agent.log()));
        // Logged before the login, but the log is read as it comes: the login
        // may reach the test service first.
        const QString noTray
            = QStringLiteral("No system tray on this desktop: running without the icon until a tray appears");
        QVERIFY2(agent.waitForLog(noTray, 10000), qPrintable(agent.log()));
        QCOMPARE(agent.count(noTray), 1);
        QCOMPARE(agent.count(QStringLiteral("I couldn't detect any system tray on this system.")), 0);

        // Messages and notifications need no icon.
        QCOMPARE(fixture.service->sendToAll(agent::MSG_MESSAGE,
                     agent::pickle::dumps({ { QStringLiteral("level"), QStringLiteral("info") },
                         { QStringLiteral("message"), QStringLiteral("no tray here") } })),
            1);
        QTRY_COMPARE_WITH_TIMEOUT(
            visibleWindows({ QStringLiteral("--name"), QStringLiteral("^Information$") }).size(), 1, 10000);
        QVERIFY2(notifications.waitForCalls(1, 15000), qPrintable(agent.log()));
        QVERIFY(agent.running());

        // A tray starts a few seconds later: the icon goes into it.
        QTest::qWait(3000);
        // Still zero after the wait, so the line awaited below can only come from the trayer
        // started next.
        QCOMPARE(agent.count(QStringLiteral("A system tray appeared: the icon is shown")), 0);
        QProcess trayer;
        trayer.start(QStringLiteral("trayer"),
            { QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                QStringLiteral("--height"), QStringLiteral("32"), QStringLiteral("--SetDockType"),
                QStringLiteral("true"), QStringLiteral("--transparent"), QStringLiteral("false") });
        QVERIFY(trayer.waitForStarted());
        // A failing QVERIFY returns from the method at once; the guard ends trayer on that path
        // too. Declared after the QProcess, it runs before that is destroyed.
        auto stopTrayer = qScopeGuard([&] {
            trayer.terminate();
            trayer.waitForFinished(5000);
        });
        QVERIFY2(agent.waitForMessage(QStringLiteral("A system tray appeared: the icon is shown"), 15000),
            qPrintable(agent.log()));
        // The agent's icon window now lies inside trayer's.
        const QString dialog
            = visibleWindows({ QStringLiteral("--name"), QStringLiteral("^Information$") }).value(0);
        // The message dialog is still open and belongs to the same process, so it is taken out by
        // its id and the icon remains. Each call searches afresh, which lets the check below poll.
        auto iconWindows = [&] {
            QStringList windows = visibleWindows({ QStringLiteral("--pid"), QString::number(agent.pid()) });
            windows.removeAll(dialog);
            return windows;
        };
        QTRY_COMPARE_WITH_TIMEOUT(iconWindows().size(), 1, 10000);
        const QString iconWindow = iconWindows().first();
        QProcess info;
        info.start(
            QStringLiteral("xwininfo"), { QStringLiteral("-id"), iconWindow, QStringLiteral("-children") });
        QVERIFY(info.waitForFinished(10000));
        const QString tree = QString::fromLocal8Bit(info.readAllStandardOutput());
        // Keeps the rest of the line after the label: "Parent window id: 0x1a00003 (has no name)"
        // gives "0x1a00003 (has no name)". Without the label the result is empty, which the next
        // check refuses.
        const QString parent
            = tree.section(QStringLiteral("Parent window id: "), 1).section(QLatin1Char('\n'), 0, 0);
        // xwininfo marks the root window in words after its id; an icon with that parent would be
        // a top-level window, not one embedded in a tray.
        QVERIFY2(
            !parent.isEmpty() && !parent.contains(QStringLiteral("(the root window)")), qPrintable(tree));
        // Counted again once the icon is embedded, to catch a repeated announcement.
        QCOMPARE(agent.count(QStringLiteral("A system tray appeared: the icon is shown")), 1);

        QCOMPARE(fixture.service->sendToAll(agent::MSG_LOGOFF), 1);
        QVERIFY2(agent.finish(20000), qPrintable(agent.log()));
        QCOMPARE(agent.exitCode(), 0);
    }
};

// The test process needs no GUI application of its own: the windows belong to the agent and
// trayer, and are examined through xdotool and xwininfo.
QTEST_GUILESS_MAIN(TestAgentNoTray)
#include "tst_agent_no_tray.moc"
