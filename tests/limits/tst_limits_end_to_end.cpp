// The session limits end to end: the real tray agent, a test service that
// sends the policy, the fake logind that receives the logoff, and real X
// input. These take real time (one tick is 5 s, the idle grace period 30 s),
// so the limits are as short as the checks allow.
#include "AgentProcess.h"
#include "FakeLogindProcess.h"
#include "IdleReadings.h"
#include "ServiceFixture.h"
#include "TestConfig.h"
#include "TestDesktop.h"
#include "TestService.h"
#include "ipc/session/MessageKinds.h"

#include <QtTest>
#include <memory>

namespace {

const QString kTerminate = QStringLiteral("Terminate /org/freedesktop/login1/session/c1");

// One small move of the pointer through XTEST: real input for the X server.
bool nudgePointer(int dx)
{
    return QProcess::execute(QStringLiteral("xdotool"),
               { QStringLiteral("mousemove_relative"), QStringLiteral("--"), QString::number(dx),
                   QStringLiteral("0") })
        == 0;
}

} // namespace

class TestLimitsEndToEnd : public QObject
{
    Q_OBJECT

private:
    ServiceFixture m_fixture;
    std::unique_ptr<TestConfig>& m_config = m_fixture.config;
    std::unique_ptr<TestService>& m_service = m_fixture.service;

    // The logoff happened exactly once, after the end of the loop, and the
    // agent ended as every way out does: logout sent, status 0.
    void checkLoggedOff(AgentProcess& agent, FakeLogindProcess& logind)
    {
        QVERIFY2(agent.waitForMessage(QStringLiteral("Exiting"), 15000), qPrintable(agent.log()));
        QTRY_COMPARE_WITH_TIMEOUT(logind.terminations(), QStringList { kTerminate }, 15000);
        QVERIFY2(agent.finish(15000), qPrintable(agent.log()));
        QCOMPARE(agent.exitCode(), 0);
        QVERIFY(m_service->waitForRequest(agent::REQ_LOGOUT, 5000));
        QCOMPARE(agent.messages(QStringLiteral("Quit invoked, logoff: True")).size(), 1);
        QCOMPARE(logind.terminations(), QStringList { kTerminate });
    }

private Q_SLOTS:
    void init() { m_fixture.up(); }
    void cleanup() { m_fixture.down(); }

    // One second of session: warned at the first tick, ended at the second.
    void maximumSessionLogsTheUserOff()
    {
        FakeLogindProcess logind;
        QVERIFY(logind.ready());
        m_service->setInformation({ { QStringLiteral("maxSession"), 1 } });
        AgentProcess agent;
        QVERIFY(m_service->waitForRequest(agent::REQ_LOGIN, 30000));

        const QString warning = QStringLiteral("User session will expire in less that 5 minutes");
        const QString end = QStringLiteral("Remaining time is less than zero, exiting and logoff");
        QVERIFY2(agent.waitForMessage(end, 30000), qPrintable(agent.log()));
        // The log is read as it comes: the line after the end may not be in yet.
        QVERIFY2(agent.waitForMessage(QStringLiteral("Quit invoked, logoff: True"), 15000),
            qPrintable(agent.log()));
        const QStringList messages = agent.messages(QRegularExpression(QStringLiteral(".")));
        QCOMPARE(agent.count(warning), 1);
        QVERIFY(messages.indexOf(warning) < messages.indexOf(end));
        // The warning tick makes no end test: one more reading comes between them.
        QCOMPARE(messages.mid(messages.indexOf(warning), messages.indexOf(end) - messages.indexOf(warning))
                     .filter(QRegularExpression(QStringLiteral("^Remaining time: ")))
                     .size(),
            1);
        // The end line is the last word of the check: the quit follows it at once.
        QCOMPARE(messages.value(messages.indexOf(end) + 1), QStringLiteral("Quit invoked, logoff: True"));
        checkLoggedOff(agent, logind);
    }

    // Input keeps the session alive past its idle limit; once it stops, the
    // session ends within the limit and a tick.
    void idleLimitFollowsRealInput()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs the test desktop's X server");
        QVERIFY2(nudgePointer(1), "xdotool cannot reach the X server");
        FakeLogindProcess logind;
        QVERIFY(logind.ready());
        const int limit = 8;
        m_service->setInformation({ { QStringLiteral("idle"), limit } });
        AgentProcess agent;
        QVERIFY(m_service->waitForRequest(agent::REQ_LOGIN, 30000));

        // Past the 30 s grace period, three idle checks while the user is active.
        int dx = 1;
        QElapsedTimer active;
        active.start();
        while (idleReadings(agent).size() < 3 && active.elapsed() < 90000
            && agent.process().state() == QProcess::Running) {
            QVERIFY(nudgePointer(dx = -dx));
            QTest::qWait(500);
        }
        const QList<double> whileActive = idleReadings(agent);
        QVERIFY2(whileActive.size() >= 3, qPrintable(agent.log()));
        QCOMPARE(agent.process().state(), QProcess::Running);
        for (double seconds : whileActive)
            QVERIFY2(seconds < limit, qPrintable(agent.log()));
        QCOMPARE(agent.count(kIdleEnd), 0);
        QVERIFY(logind.terminations().isEmpty());

        // No more input.
        QVERIFY2(agent.waitForMessage(kIdleEnd, (limit + 15) * 1000), qPrintable(agent.log()));
        QVERIFY(idleReadings(agent).constLast() >= limit);
        checkLoggedOff(agent, logind);
    }

    // With an idle limit and no idle time to be had, the maximum session still
    // ends the session: a failed idle reading must not skip that check. The
    // agent runs on a desktop of its own: an X server without the screen-saver
    // extension and a session bus with nothing on it; logind (the test's) says
    // idle without saying since when, so it gives no reading either. The
    // maximum lies past the idle grace period, so failed readings come first.
    void maximumSessionEndsWhenNoIdleSourceAnswers()
    {
        TestDesktop desktop(TestDesktop::Host::XEmbed, false, 30000,
            { QStringLiteral("-extension"), QStringLiteral("MIT-SCREEN-SAVER") });
        QVERIFY(desktop.ready());
        QVERIFY(!desktop.run(QStringLiteral("xdpyinfo"), { QStringLiteral("-queryExtensions") })
                     .contains(QStringLiteral("MIT-SCREEN-SAVER")));
        FakeLogindProcess logind;
        QVERIFY(logind.ready());
        QVERIFY(logind.setProperty(QStringLiteral("c1"), QStringLiteral("IdleHint"), true));
        const int grace = 30;
        const int maxSession = grace + 10;
        m_service->setInformation(
            { { QStringLiteral("idle"), 600 }, { QStringLiteral("maxSession"), maxSession } });
        // The desktop's display and session bus; the system bus stays the one
        // the fake logind is on.
        QProcessEnvironment env = desktop.environment();
        env.insert(
            QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS"));
        AgentProcess agent({}, env);
        QVERIFY(m_service->waitForRequest(agent::REQ_LOGIN, 30000));

        const QString end = QStringLiteral("Remaining time is less than zero, exiting and logoff");
        QVERIFY2(agent.waitForMessage(end, (maxSession + 30) * 1000), qPrintable(agent.log()));
        const QStringList messages = agent.messages(QRegularExpression(QStringLiteral(".")));
        const QRegularExpression failed(QStringLiteral("^Session limit check failed: .*"));
        const int firstFailure = messages.indexOf(failed);
        QVERIFY2(firstFailure >= 0 && firstFailure < messages.indexOf(end), qPrintable(agent.log()));
        QCOMPARE(
            agent.messages(QRegularExpression(QStringLiteral("^No source of idle time answers "))).size(), 1);
        QCOMPARE(agent.count(kIdleEnd), 0);
        checkLoggedOff(agent, logind);
    }
};

QTEST_MAIN(TestLimitsEndToEnd)
#include "tst_limits_end_to_end.moc"
