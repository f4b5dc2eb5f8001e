// The idle limit on a Wayland session: the real tray agent on Qt's Wayland
// platform, or on X through Xwayland (which has no idle time of its own
// here: no screen-saver extension), on headless sway run by an unprivileged
// user, with no tray (TRAY_REQUIRED = false). Idle time comes from the compositor's
// idle protocol; input is typed through wtype. The test service sends the
// policy, the fake logind receives the logoff. Slow by nature: real 5-second
// ticks and the 30 s grace period.
#include "AgentProcess.h"
#include "FakeLogindProcess.h"
#include "IdleReadings.h"
#include "SwayDesktop.h"
#include "TestConfig.h"
#include "TestService.h"
#include "ipc/session/MessageKinds.h"

#include <QtTest>
#include <memory>

namespace {

const QString kIdleWarning
    = QStringLiteral("The user has been inactive for too long. The session will end if it does not resume");

} // namespace

class TestLimitsWayland : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        const QString why = SwayDesktop::unavailable();
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void idleLimitFollowsWaylandInput_data()
    {
        QTest::addColumn<bool>("xwayland");
        QTest::newRow("Qt's Wayland platform") << false;
        QTest::newRow("X11 through Xwayland") << true;
    }
    // Typing keeps the session past its idle limit; once it stops, the
    // warning and the logoff follow within the limit and a tick.
    void idleLimitFollowsWaylandInput()
    {
        QFETCH(bool, xwayland);
        if (xwayland && QStandardPaths::findExecutable(QStringLiteral("Xwayland")).isEmpty())
            QSKIP("Xwayland is missing (scripts/install-deps.sh)");
        SwayDesktop sway(xwayland);
        QVERIFY2(sway.ready(), qPrintable(sway.log()));
        TestConfig config({ QStringLiteral("TRAY_REQUIRED = false") });
        TestService service;
        service.start();
        FakeLogindProcess logind;
        QVERIFY(logind.ready());
        const int limit = 8;
        service.setInformation({ { QStringLiteral("idle"), limit } });

        QProcessEnvironment env = sway.sessionEnvironment(QProcessEnvironment::systemEnvironment());
        env.insert(
            QStringLiteral("QT_QPA_PLATFORM"), xwayland ? QStringLiteral("xcb") : QStringLiteral("wayland"));
        AgentProcess agent({}, env);
        QVERIFY2(service.waitForRequest(agent::REQ_LOGIN, 30000), qPrintable(agent.log()));
        // Logged before the login, but the log is read as it comes.
        const QString noTray
            = QStringLiteral("No system tray on this desktop: running without the icon until a tray appears");
        QVERIFY2(agent.waitForLog(noTray, 10000), qPrintable(agent.log()));
        QCOMPARE(agent.count(noTray), 1);

        // Past the 30 s grace period, three idle checks while the user types.
        QElapsedTimer active;
        active.start();
        while (idleReadings(agent).size() < 3 && active.elapsed() < 90000 && agent.running()) {
            QVERIFY(sway.type(QStringLiteral("a")));
            QTest::qWait(500);
        }
        const QList<double> whileActive = idleReadings(agent);
        QVERIFY2(whileActive.size() >= 3, qPrintable(agent.log()));
        QVERIFY(agent.running());
        for (double seconds : whileActive)
            QVERIFY2(seconds < limit, qPrintable(agent.log()));
        QCOMPARE(agent.count(QStringLiteral("Idle time is read from the Wayland org_kde_kwin_idle")), 1);
        QCOMPARE(agent.count(kIdleEnd), 0);
        QVERIFY(logind.terminations().isEmpty());

        // No more input: the written warning (given once: a limit this short
        // never leaves 120 s to re-arm it), then the end and the logoff.
        QVERIFY2(agent.waitForMessage(kIdleEnd, (limit + 15) * 1000), qPrintable(agent.log()));
        QVERIFY(idleReadings(agent).constLast() >= limit);
        QCOMPARE(agent.count(kIdleWarning), 1);
        QVERIFY2(agent.waitForMessage(QStringLiteral("Exiting"), 15000), qPrintable(agent.log()));
        QTRY_COMPARE_WITH_TIMEOUT(logind.terminations(),
            QStringList { QStringLiteral("Terminate /org/freedesktop/login1/session/c1") }, 15000);
        QVERIFY2(agent.finish(15000), qPrintable(agent.log()));
        QCOMPARE(agent.exitCode(), 0);
        QVERIFY(service.waitForRequest(agent::REQ_LOGOUT, 5000));
    }
};

QTEST_MAIN(TestLimitsWayland)
#include "tst_limits_wayland.moc"
