// Stages, more time and the end, with every real part: the service, a tray
// agent, the fake logind and the notification double on the test desktop.
// The user asks through the countdown's button (clicked on the X server) and
// the notification's action, the service grants up to
// its cap and refuses after it, an admin adds time with velmora-agentctl; the
// agent's end moves by exactly each extension. Prints the timeline it saw.
#include "AgentProcess.h"
#include "Daemon.h"
#include "FakeLogindProcess.h"
#include "FakeNotificationsProcess.h"
#include "TestConfig.h"
#include "XPointer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <pwd.h>
#include <unistd.h>

using namespace service_test;

namespace {

constexpr uint kUid = 4242;
const QString kUser = QStringLiteral("alice");

// The agent runs as the test's own user, and announces that account.
QString agentUser()
{
    const passwd* pw = ::getpwuid(::getuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}
const QRegularExpression kMaxSession(QStringLiteral("^Set maxsession to (\\d+)$"));

// Clicks the countdown window's button for more time, as a user would: with
// the pointer, on the agent's window on the X server. False when there is none.
bool clickCountdownButton()
{
    const QString window = visibleWindow(QStringLiteral("^Velmora Agent$"), true);
    const QSize size = window.isEmpty() ? QSize() : windowSize(window);
    if (size.isEmpty())
        return false;
    // The button fills the bottom row of the window, inside the layout's margin.
    return clickAt(window, size.width() / 2, size.height() - 24);
}

} // namespace

class TestLimitsExtensions : public QObject
{
    Q_OBJECT

    QElapsedTimer m_clock;

    void mark(const QString& what) { qInfo("%6.1f s  %s", m_clock.elapsed() / 1000.0, qPrintable(what)); }

    // The maxima the agent has been given so far, in order.
    static QList<qint64> maxima(AgentProcess& agent)
    {
        QList<qint64> out;
        for (const QString& line : agent.messages(kMaxSession))
            out << kMaxSession.match(line).captured(1).toLongLong();
        return out;
    }

    static bool waitForMaxima(AgentProcess& agent, int count, int timeoutMs = 15000)
    {
        QElapsedTimer timer;
        timer.start();
        while (maxima(agent).size() < count && timer.elapsed() < timeoutMs)
            QTest::qWait(20);
        return maxima(agent).size() >= count;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS") || qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs the test desktop (scripts/test-desktop.sh)");
    }

    void stagesExtensionsAndTheEnd()
    {
        // The backstop follows the extensions: with a grace longer than the
        // agent's check interval (5 s) and shorter than the time the user
        // was granted, it would end the session before the agent does if it
        // missed them.
        TestConfig config({ QStringLiteral("LOG_LEVEL = debug"), QStringLiteral("SESSION_MAX_TIME = 20"),
            QStringLiteral("SESSION_WARNINGS = 15s, 8s"), QStringLiteral("SESSION_NOTIFY = true"),
            QStringLiteral("SESSION_EXTEND = 10"), QStringLiteral("SESSION_EXTEND_MAX = 2"),
            QStringLiteral("SESSION_BACKSTOP_GRACE = 10") });
        FakeNotificationsProcess notifications;
        QVERIFY(notifications.ready());
        FakeLogindProcess logind({ QStringLiteral("--no-default-sessions") });
        QVERIFY(logind.ready());
        QVERIFY(logind.addSession(
                    QStringLiteral("c1"), kUid, kUser, QStringLiteral("user"), QStringLiteral("x11"), 0)
            && logind.bindPid(QCoreApplication::applicationPid(), QStringLiteral("c1")));
        Daemon daemon(config);
        QVERIFY2(daemon.start(), qPrintable(daemon.log()));

        m_clock.start();
        AgentProcess agent;
        QVERIFY2(waitForMaxima(agent, 1), qPrintable(agent.log()));
        const qint64 given = maxima(agent).first();
        QVERIFY2(given >= 19 && given <= 20, qPrintable(agent.log()));
        mark(QStringLiteral("agent started, maximum %1 s").arg(given));

        // The first stage: the end time and the action for 10 more seconds
        // (shown as whole minutes).
        QVERIFY2(notifications.waitForCalls(1, 20000), qPrintable(agent.log()));
        QJsonObject stage = notifications.notifications().first();
        mark(QStringLiteral("stage notification: ") + stage[QStringLiteral("body")].toString());
        QCOMPARE(stage[QStringLiteral("summary")].toString(), QStringLiteral("Session time almost over"));
        QCOMPARE(stage[QStringLiteral("actions")].toArray(),
            (QJsonArray { QStringLiteral("extend"), QStringLiteral("1 more minute") }));
        const uint id = uint(stage[QStringLiteral("id")].toInt());

        // Two requests granted, each exactly SESSION_EXTEND more: the first
        // through the countdown window's button (the last minute has begun),
        // the second through the notification's action.
        for (int granted = 1; granted <= 2; ++granted) {
            if (granted == 1)
                QVERIFY2(clickCountdownButton(), "no countdown window with its button on the screen");
            else
                QVERIFY(notifications.invokeAction(id, QStringLiteral("extend")));
            QVERIFY2(waitForMaxima(agent, 1 + granted), qPrintable(agent.log()));
            QCOMPARE(maxima(agent).last(), given + 10 * granted);
            QVERIFY2(daemon.waitForLog(QStringLiteral(
                         "Extended the session of user %1 (logind session c1) by 10 s, %2 left")
                                           .arg(agentUser())
                                           .arg(2 - granted)),
                qPrintable(daemon.log()));
            mark(QStringLiteral("extension %1 granted (%2): maximum %3 s")
                     .arg(granted)
                     .arg(granted == 1 ? QStringLiteral("countdown button")
                                       : QStringLiteral("notification action"))
                     .arg(maxima(agent).last()));
        }
        // None left: the warning on screen was replaced by one with the new
        // end and without the action, so no dead button asks for more.
        QTRY_VERIFY_WITH_TIMEOUT(
            notifications.notifications().last()[QStringLiteral("actions")].toArray().isEmpty(), 10000);
        QCOMPARE(notifications.notifications().last()[QStringLiteral("replaces_id")].toInt(), int(id));
        QVERIFY(!notifications.invokeAction(id, QStringLiteral("extend")));
        mark(QStringLiteral("warning replaced without the action: ")
            + notifications.notifications().last()[QStringLiteral("body")].toString());

        // An admin adds 5 s to the user's sessions: reached, and the agent's end moves.
        QVERIFY(daemon.waitForLog(QStringLiteral("Login of user %1").arg(agentUser())));
        const CtlResult ctl = runCtl({ QStringLiteral("--json"), QStringLiteral("extend"),
            QStringLiteral("--user"), agentUser(), QStringLiteral("5") });
        QCOMPARE(ctl.status, 0);
        const QJsonObject reply = QJsonDocument::fromJson(ctl.out.toUtf8()).object();
        QCOMPARE(reply, (QJsonObject { { QStringLiteral("reached"), 1 }, { QStringLiteral("skipped"), 0 } }));
        QVERIFY2(waitForMaxima(agent, 4), qPrintable(agent.log()));
        QCOMPARE(maxima(agent).last(), given + 25);
        mark(QStringLiteral("admin added 5 s: maximum %1 s").arg(maxima(agent).last()));

        // More time re-armed both stages: each comes again, replacing the last one.
        const int shown = notifications.notifications().size();
        for (int n = shown + 1; n <= shown + 2; ++n) {
            QVERIFY2(notifications.waitForCalls(n, 45000), qPrintable(agent.log()));
            const QJsonObject again = notifications.notifications().at(n - 1);
            QCOMPARE(again[QStringLiteral("replaces_id")].toInt(), int(id));
            QCOMPARE(again[QStringLiteral("actions")].toArray(), QJsonArray()); // none left to offer
            mark(QStringLiteral("stage notification again: ") + again[QStringLiteral("body")].toString());
        }
        QVERIFY2(agent.waitForMessage(
                     QStringLiteral("Remaining time is less than zero, exiting and logoff"), 60000),
            qPrintable(agent.log()));
        mark(QStringLiteral("session ended by the agent"));
        QVERIFY2(!daemon.log().contains(QLatin1String("Session backstop:")), qPrintable(daemon.log()));
        QVERIFY(notifications.notifications().size() >= 3);
        for (const QJsonObject& n : notifications.notifications())
            qInfo("notification %d (replaces %d): %s | %s", n[QStringLiteral("id")].toInt(),
                n[QStringLiteral("replaces_id")].toInt(), qPrintable(n[QStringLiteral("summary")].toString()),
                qPrintable(n[QStringLiteral("body")].toString()));
        // Measured on the monotonic clock from the agent's start: no earlier than its final maximum.
        QVERIFY2(
            m_clock.elapsed() >= (given + 25) * 1000 - 1000, qPrintable(QString::number(m_clock.elapsed())));
        QVERIFY(agent.finish(15000));
        QCOMPARE(daemon.stop(), 0);
    }
};

QTEST_MAIN(TestLimitsExtensions)
#include "tst_limits_extensions_end_to_end.moc"
