// The session policy and its 5-second checks, driven tick by tick on a real
// tray controller connected to a test service, with a fake clock and fake
// session operations.
#include "CountdownWindow.h"
#include "DesktopNotifier.h"
#include "EnglishCatalogue.h"
#include "FakeLogindProcess.h"
#include "FakeNotificationsProcess.h"
#include "Globals.h"
#include "LimitsFakes.h"
#include "TestConfig.h"
#include "TestService.h"
#include "VelmoraSystemTray.h"
#include "ipc/session/MessageKinds.h"
#include "utils/IdleHold.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <cmath>
#include <limits>
#include <memory>

namespace {

struct Step
{
    enum Kind { Info, Wait, Idle, Tick } kind;
    QVariantMap info;
    double value = 0;
};
using Steps = QVector<Step>;

Step info(const QVariantMap& map)
{
    return { Step::Info, map, 0 };
}
Step wait(double seconds)
{
    return { Step::Wait, {}, seconds };
}
Step idle(double seconds)
{
    return { Step::Idle, {}, seconds };
}
Step tick()
{
    return { Step::Tick, {}, 0 };
}

const QString kSessionOff = QStringLiteral("DEBUG Returning because maxSessionTime is zero");
const QString kIdleWarn = QStringLiteral(
    "WARNING The user has been inactive for too long. The session will end if it does not resume");
const QString kIdleEnd
    = QStringLiteral("INFO User has been idle for too long, notifying Broker that service can be reclaimed");
const QString kSessionWarn = QStringLiteral("WARNING User session will expire in less that 5 minutes");
const QString kSessionEnd = QStringLiteral("DEBUG Remaining time is less than zero, exiting and logoff");
const QString kQuitLogoff = QStringLiteral("DEBUG Quit invoked, logoff: True");

QString idleLine(const char* seconds)
{
    return QStringLiteral("DEBUG User has been idle for: ") + QLatin1String(seconds);
}
QString remainingLine(const char* seconds)
{
    return QStringLiteral("DEBUG Remaining time: ") + QLatin1String(seconds);
}

} // namespace

Q_DECLARE_METATYPE(Steps)

class TestSessionLimits : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestConfig> m_config;
    std::unique_ptr<TestService> m_service;
    FakeClock m_clock;
    FakeOperations m_ops;
    std::unique_ptr<LogCapture> m_log;
    std::unique_ptr<EnglishCatalogue> m_english;
    VelmoraSystemTray* m_tray = nullptr;
    // Stopped trays; destroyed at the end, when their link threads are long gone.
    QList<VelmoraSystemTray*> m_stopped;

    // A limit ends the session through quit(true), whose first call alone
    // sets doLogoff.
    static bool ended() { return doLogoff; }

    // The tray's 5-second check, as Qt's object tree holds it.
    QTimer* checkTimer() const
    {
        return m_tray->findChild<QTimer*>(QStringLiteral("checkTimer"), Qt::FindDirectChildrenOnly);
    }

    // A new tray in place of the current one (read the configuration again),
    // its ticks driven by the test.
    void restartTray()
    {
        if (m_tray) {
            m_tray->quit();
            m_stopped.append(m_tray);
        }
        doLogoff = false;
        m_tray = new VelmoraSystemTray(qApp);
        checkTimer()->stop();
        m_log->mark();
    }

    // The limits in force as the tray applied them ("Set ..." lines).
    QStringList appliedLines() const { return m_log->lines().filter(QStringLiteral("DEBUG Set ")); }

    // Runs the steps; returns the GUI thread's log lines written during the ticks.
    QStringList run(const Steps& steps)
    {
        QStringList lines;
        for (const Step& step : steps) {
            switch (step.kind) {
            case Step::Info:
                m_tray->information(step.info);
                break;
            case Step::Wait:
                m_clock.advance(step.value);
                break;
            case Step::Idle:
                m_ops.idle = step.value;
                break;
            case Step::Tick:
                m_log->mark();
                m_tray->checkTimers();
                lines += m_log->lines();
                m_clock.advance(5);
                break;
            }
        }
        return lines;
    }

    // The test service's answer to the tray's own request arrives through the
    // event loop; information a test gives before it would be replaced by it.
    void waitForTheServicesAnswer()
    {
        QTRY_VERIFY(m_log->lines().indexOf(
                        QRegularExpression(QStringLiteral("^DEBUG Got information message: \\{\\}$")))
            >= 0);
    }

    // The countdown windows on screen (trays of earlier tests may keep hidden ones).
    static QList<CountdownWindow*> visibleCountdowns()
    {
        QList<CountdownWindow*> shown;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* c = qobject_cast<CountdownWindow*>(w); c && c->isVisible())
                shown << c;
        return shown;
    }

    void graceTicks()
    {
        for (int i = 0; i < 6; ++i)
            m_tray->checkTimers();
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_config = std::make_unique<TestConfig>();
        m_service = std::make_unique<TestService>();
        m_service->start();
        agent::setOperations(&m_ops);
        agent::Clock::setInstance(&m_clock);
        m_log = std::make_unique<LogCapture>();
        m_english = std::make_unique<EnglishCatalogue>();
        QVERIFY(m_english->loaded());
    }

    void cleanupTestCase()
    {
        qDeleteAll(m_stopped);
        m_log.reset();
        agent::Clock::setInstance(nullptr);
        agent::setOperations(nullptr);
    }

    void init()
    {
        m_ops = FakeOperations();
        doLogoff = false;
        m_tray = new VelmoraSystemTray(qApp);
        QVERIFY(checkTimer());
        QVERIFY(checkTimer()->isActive());
        QCOMPARE(checkTimer()->interval(), 5000);
        // The test drives the ticks itself.
        checkTimer()->stop();
        m_log->mark();
    }

    void cleanup()
    {
        agent::setConfig(m_config->config());
        m_tray->quit();
        m_stopped.append(m_tray);
        m_tray = nullptr;
    }

    void timerDrivesTheChecks()
    {
        QVERIFY(QMetaObject::invokeMethod(checkTimer(), "timeout"));
        QCOMPARE(m_log->lines(), QStringList { kSessionOff });
    }

    void policyFromTheService()
    {
        m_service->setInformation(
            { { QStringLiteral("idle"), 600 }, { QStringLiteral("maxSession"), 3600 } });
        restartTray();
        // The answer to the constructor's request may still be on its way:
        // the policy is cleared for the next tests only once it has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(
            appliedLines().contains(QStringLiteral("DEBUG Set maxsession to 3600")), 15000);
        m_service->setInformation({});
        QCOMPARE(appliedLines(),
            (QStringList { QStringLiteral("DEBUG Set screensaver launching to 600"),
                QStringLiteral("DEBUG Set maxsession to 3600") }));
        QCOMPARE(m_ops.initCalls, QList<int> { 600 });
    }

    void informationLines()
    {
        m_tray->information({ { QStringLiteral("idle"), 600 }, { QStringLiteral("maxSession"), 3600 } });
        QCOMPARE(m_log->lines(),
            (QStringList { QStringLiteral("DEBUG Got information message: {'idle': 600, 'maxSession': 3600}"),
                QStringLiteral("DEBUG Set screensaver launching to 600"),
                QStringLiteral("DEBUG Set maxsession to 3600") }));
    }

    void conversions_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<qlonglong>("seconds"); // -1: refused

        QTest::newRow("integer") << QVariant(300) << 300LL;
        QTest::newRow("integer beyond 32 bits") << QVariant(qlonglong(5000000000LL)) << 5000000000LL;
        QTest::newRow("unsigned integer") << QVariant(qulonglong(42)) << 42LL;
        QTest::newRow("float truncated") << QVariant(299.99) << 299LL;
        QTest::newRow("small negative float truncates to 0") << QVariant(-0.5) << 0LL;
        QTest::newRow("text") << QVariant(QStringLiteral("300")) << 300LL;
        QTest::newRow("text with spaces and sign") << QVariant(QStringLiteral(" \t+42\n")) << 42LL;
        QTest::newRow("text with underscores") << QVariant(QStringLiteral("1_000")) << 1000LL;
        QTest::newRow("text with leading zeros") << QVariant(QStringLiteral("0300")) << 300LL;
        QTest::newRow("byte string") << QVariant(QByteArrayLiteral("120")) << 120LL;
        QTest::newRow("text with a fraction") << QVariant(QStringLiteral("3.5")) << -1LL;
        QTest::newRow("words") << QVariant(QStringLiteral("ten minutes")) << -1LL;
        QTest::newRow("empty text") << QVariant(QString()) << -1LL;
        QTest::newRow("blank text") << QVariant(QStringLiteral("  ")) << -1LL;
        QTest::newRow("sign only") << QVariant(QStringLiteral("-")) << -1LL;
        QTest::newRow("double underscore") << QVariant(QStringLiteral("1__0")) << -1LL;
        QTest::newRow("trailing underscore") << QVariant(QStringLiteral("10_")) << -1LL;
        QTest::newRow("hexadecimal") << QVariant(QStringLiteral("0x10")) << -1LL;
        QTest::newRow("text beyond 64 bits") << QVariant(QStringLiteral("9223372036854775808")) << -1LL;
        QTest::newRow("largest 64-bit text")
            << QVariant(QStringLiteral("9223372036854775807")) << 9223372036854775807LL;
        QTest::newRow("None") << QVariant() << -1LL;
        QTest::newRow("truth value") << QVariant(true) << -1LL;
        QTest::newRow("list") << QVariant(QVariantList { 300 }) << -1LL;
        QTest::newRow("NaN") << QVariant(std::nan("")) << -1LL;
        QTest::newRow("infinity") << QVariant(std::numeric_limits<double>::infinity()) << -1LL;
        QTest::newRow("float beyond 64 bits") << QVariant(1e30) << -1LL;
        QTest::newRow("unsigned beyond 63 bits") << QVariant(qulonglong(1) << 63) << -1LL;
        QTest::newRow("negative integer") << QVariant(-5) << -1LL;
        QTest::newRow("negative text") << QVariant(QStringLiteral("-5")) << -1LL;
    }

    void conversions()
    {
        QFETCH(QVariant, value);
        QFETCH(qlonglong, seconds);
        const bool refused = seconds < 0;
        m_tray->information({ { QStringLiteral("idle"), 7 }, { QStringLiteral("maxSession"), 9 } });
        m_ops.initCalls.clear();
        m_log->mark();

        const QString notApplied = QStringLiteral("ERROR Information message not fully applied: ");
        // Each message: the value applied ("Set ..." line) or refused (one error line).
        const auto applied = [&](const QString& line) {
            const QStringList lines = m_log->lines();
            if (refused)
                return lines.filter(notApplied).size() == 1
                    && lines.filter(QStringLiteral("DEBUG Set ")).isEmpty();
            return lines.filter(notApplied).isEmpty()
                && lines.filter(QStringLiteral("DEBUG Set ")) == QStringList { line.arg(seconds) };
        };

        m_tray->information({ { QStringLiteral("idle"), value } });
        QVERIFY(applied(QStringLiteral("DEBUG Set screensaver launching to %1")));
        // The screen saver takes an int; a longer limit never starts it either.
        const int forPlatform = int(qMin<qlonglong>(seconds, std::numeric_limits<int>::max()));
        QCOMPARE(m_ops.initCalls, refused ? QList<int> {} : QList<int> { forPlatform });
        if (refused) {
            // The idle limit before it stays in force: 10 s idle ends the 7 s
            // limit; 9 s of session are left (warned during the grace).
            graceTicks();
            QCOMPARE(run({ idle(10), tick() }),
                (QStringList { idleLine("10.0"), kIdleWarn, kIdleEnd, kQuitLogoff, remainingLine("9.0") }));
        }

        m_log->mark();
        m_tray->information({ { QStringLiteral("maxSession"), value } });
        QVERIFY(applied(QStringLiteral("DEBUG Set maxsession to %1")));
        // The maximum before it stays in force, 5 s later (the message,
        // without "idle", has switched the idle limit off).
        if (refused)
            QCOMPARE(run({ tick() }), QStringList { remainingLine("4.0") });
    }

    // An error stops the message where it happens; what came before it stays.
    void badValueStopsTheMessage_data()
    {
        QTest::addColumn<QVariantMap>("message");
        QTest::addColumn<bool>("initFails");
        QTest::addColumn<QList<int>>("initCalls");
        QTest::addColumn<QString>("error");
        // The limits in force show at the next check with 250 s idle: the
        // 300 s idle limit before the message only warns, a 200 s one ends
        // the session; the maximum of 100 s before it leaves 100 s (its
        // warning was given during the grace ticks), one of 600 s would
        // leave 600.
        QTest::addColumn<QStringList>("lines");
        const QStringList idleKept { idleLine("250.0"), kIdleWarn, remainingLine("100.0") };

        QTest::newRow("bad idle: nothing applied")
            << QVariantMap { { QStringLiteral("idle"), QStringLiteral("abc") },
                   { QStringLiteral("maxSession"), 600 } }
            << false << QList<int> {}
            << QStringLiteral("AgentError: \"idle\" is not a whole number of seconds: 'abc'") << idleKept;
        QTest::newRow("bad maxSession: idle stays applied")
            << QVariantMap { { QStringLiteral("idle"), 200 },
                   { QStringLiteral("maxSession"), QStringLiteral("soon") } }
            << false << QList<int> { 200 }
            << QStringLiteral("AgentError: \"maxSession\" is not a whole number of seconds: 'soon'")
            << QStringList { idleLine("250.0"), kIdleWarn, kIdleEnd, kQuitLogoff, remainingLine("100.0") };
        QTest::newRow("screen saver fails: nothing applied")
            << QVariantMap { { QStringLiteral("idle"), 200 }, { QStringLiteral("maxSession"), 600 } } << true
            << QList<int> {} << QStringLiteral("OperationError: screen saver unavailable") << idleKept;
    }

    void badValueStopsTheMessage()
    {
        QFETCH(QVariantMap, message);
        QFETCH(bool, initFails);
        QFETCH(QList<int>, initCalls);
        QFETCH(QString, error);
        QFETCH(QStringList, lines);
        m_tray->information({ { QStringLiteral("idle"), 300 }, { QStringLiteral("maxSession"), 100 } });
        m_ops.initCalls.clear();
        m_ops.initFails = initFails;
        m_log->mark();

        m_tray->information(message);
        QCOMPARE(m_ops.initCalls, initCalls);
        QCOMPARE(
            m_log->lines().last(), QStringLiteral("ERROR Information message not fully applied: ") + error);
        QVERIFY(!ended());
        graceTicks();
        QCOMPARE(run({ idle(250), tick() }), lines);
    }

    void idleMachine_data()
    {
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("ends");

        QTest::newRow("armed, warned, re-armed by activity, warned again")
            << Steps { idle(400), tick(), idle(500), tick(), idle(550), tick(), idle(10), tick(), idle(481),
                   tick() }
            << QStringList { idleLine("400.0"), idleLine("500.0"), kIdleWarn, idleLine("550.0"),
                   idleLine("10.0"), idleLine("481.0"), kIdleWarn }
            << false;
        QTest::newRow("exactly 120 s left neither warns nor re-arms")
            << Steps { idle(480), tick(), idle(481), tick(), idle(480), tick(), idle(481), tick() }
            << QStringList { idleLine("480.0"), idleLine("481.0"), kIdleWarn, idleLine("480.0"),
                   idleLine("481.0") }
            << false;
        QTest::newRow("a fraction below 120 s warns")
            << Steps { idle(480.5), tick() } << QStringList { idleLine("480.5"), kIdleWarn } << false;
        QTest::newRow("warned, then used up")
            << Steps { idle(500), tick(), idle(599.9), tick(), idle(600), tick() }
            << QStringList { idleLine("500.0"), kIdleWarn, idleLine("599.9"), idleLine("600.0"), kIdleEnd,
                   kQuitLogoff }
            << true;
        QTest::newRow("already used up: warning and end in one tick")
            << Steps { idle(86400), tick() }
            << QStringList { idleLine("86400.0"), kIdleWarn, kIdleEnd, kQuitLogoff } << true;
    }

    // After the grace ticks, with an idle limit of 600 s and no maximum session.
    void idleMachine()
    {
        QFETCH(Steps, steps);
        QFETCH(QStringList, lines);
        QFETCH(bool, ends);
        m_tray->information({ { QStringLiteral("idle"), 600 } });
        graceTicks();
        QCOMPARE(m_ops.idleReadings, 0);

        QStringList got = run(steps);
        got.removeAll(kSessionOff);
        QCOMPARE(got, lines);
        QCOMPARE(ended(), ends);
    }

    void inhibitorHoldRule_data()
    {
        QTest::addColumn<qint64>("bound");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<double>>("readings"); // idle seconds at each "read"

        const auto steps = [](const char* text) { return QString::fromLatin1(text).split(QLatin1Char(',')); };
        QTest::newRow("no inhibitor: the input's idle time")
            << 100ll << steps("wait 50,read") << QList<double> { 50 };
        QTest::newRow("held: none until the bound, then it runs")
            << 100ll << steps("held,wait 50,read,wait 50,read,wait 30,read") << QList<double> { 0, 0, 30 };
        QTest::newRow("released: counts from the release")
            << 100ll << steps("held,wait 40,released,wait 10,read") << QList<double> { 10 };
        QTest::newRow("taken while idle: held from then on")
            << 100ll << steps("wait 20,read,held,wait 30,read,released,wait 5,read")
            << QList<double> { 20, 0, 5 };
        QTest::newRow("one bound per stretch of idleness, over several holds")
            << 100ll << steps("held,wait 60,released,held,wait 60,read") << QList<double> { 20 };
        QTest::newRow("input gives the whole bound again")
            << 100ll << steps("held,wait 130,read,input,wait 50,read") << QList<double> { 30, 0 };
        QTest::newRow("bound 0: inhibitors ignored")
            << 0ll << steps("held,wait 50,read") << QList<double> { 50 };
    }

    // The rule the tray and the service's backstop share (IdleHold): an idle
    // inhibitor holds the idle time off, at most the bound per stretch of
    // idleness; released, the idle time counts from the release.
    void inhibitorHoldRule()
    {
        QFETCH(qint64, bound);
        QFETCH(QStringList, steps);
        QFETCH(QList<double>, readings);

        FakeClock clock;
        agent::IdleHold hold(clock, bound);
        qint64 lastInputMs = clock.monotonic;
        QList<double> got;
        for (const QString& step : steps) {
            if (step == QLatin1String("held") || step == QLatin1String("released"))
                hold.setHeld(step == QLatin1String("held"), lastInputMs);
            else if (step == QLatin1String("input"))
                lastInputMs = clock.monotonic;
            else if (step.startsWith(QLatin1String("wait ")))
                clock.advance(step.mid(5).toDouble());
            else if (step == QLatin1String("read"))
                got.append(hold.idleSeconds(double(clock.monotonic - lastInputMs) / 1000.0));
        }
        QCOMPARE(got, readings);
    }

    void graceCountsOnlyTicksWithALimit()
    {
        // Ticks without a limit count for nothing: the full grace follows.
        run({ tick(), tick(), tick() });
        m_tray->information({ { QStringLiteral("idle"), 600 } });
        graceTicks();
        QCOMPARE(m_ops.idleReadings, 0);
        m_tray->checkTimers();
        QCOMPARE(m_ops.idleReadings, 1);

        // No "idle": off again, and a later limit gets no new grace period.
        m_tray->information({});
        run({ tick(), tick() });
        QCOMPARE(m_ops.idleReadings, 1);
        m_tray->information({ { QStringLiteral("idle"), 600 } });
        m_tray->checkTimers();
        QCOMPARE(m_ops.idleReadings, 2);
    }

    void idleLimitZeroNeverEndsTheSession()
    {
        m_tray->information({ { QStringLiteral("idle"), 0 } });
        QCOMPARE(m_ops.initCalls, QList<int> { 0 });
        QCOMPARE(m_log->lines().last(), QStringLiteral("DEBUG Set screensaver launching to 0"));
        m_ops.idle = 86400;
        for (int i = 0; i < 50; ++i)
            m_tray->checkTimers();
        QCOMPARE(m_ops.idleReadings, 0);
        QVERIFY(!ended());
        // Those ticks were no grace ticks: a limit now gets the full grace.
        m_tray->information({ { QStringLiteral("idle"), 600 } });
        graceTicks();
        QCOMPARE(m_ops.idleReadings, 0);
        m_tray->checkTimers();
        QCOMPARE(m_ops.idleReadings, 1);
    }

    // A failed idle reading is reported; the session check of the same tick
    // still runs, and the next idle reading is made normally.
    void idleErrorLeavesTheSessionCheck()
    {
        m_tray->information({ { QStringLiteral("idle"), 600 }, { QStringLiteral("maxSession"), 3600 } });
        graceTicks();
        m_ops.idleError = QStringLiteral("no idle source answers");
        const QString failed
            = QStringLiteral("Session limit check failed: OperationError: no idle source answers");
        m_clock.advance(600);
        QStringList lines = run({ tick(), tick() });
        QCOMPARE(lines,
            (QStringList { QStringLiteral("ERROR ") + failed, remainingLine("3000.0"),
                QStringLiteral("DEBUG Session limit check failed again: OperationError: "
                               "no idle source answers"),
                remainingLine("2995.0") }));
        m_ops.idleError.reset();
        m_ops.idle = 3;
        QCOMPARE(run({ tick() }), (QStringList { idleLine("3.0"), remainingLine("2990.0") }));
        // A new failure after a good reading is reported at error level again.
        m_ops.idleError = QStringLiteral("no idle source answers");
        QCOMPARE(
            run({ tick() }), (QStringList { QStringLiteral("ERROR ") + failed, remainingLine("2985.0") }));
        QVERIFY(!ended());
    }

    // An idle source that never answers does not switch the maximum session off.
    void brokenIdleSourceStillEndsTheSession()
    {
        m_tray->information({ { QStringLiteral("idle"), 600 } });
        graceTicks();
        m_tray->information({ { QStringLiteral("idle"), 600 }, { QStringLiteral("maxSession"), 400 } });
        m_ops.idleError = QStringLiteral("no idle source answers");
        const QString again = QStringLiteral(
            "DEBUG Session limit check failed again: OperationError: no idle source answers");
        QCOMPARE(run({ wait(100), tick(), wait(300), tick(), tick() }),
            (QStringList {
                QStringLiteral("ERROR Session limit check failed: OperationError: no idle source answers"),
                remainingLine("300.0"), again, remainingLine("-5.0"), kSessionWarn, again,
                remainingLine("-10.0"), kSessionEnd, kQuitLogoff }));
        QCOMPARE(m_ops.idleReadings, 3);
        QVERIFY(ended());
    }

    // Setting the wall clock by hours, either way, neither ends nor extends
    // the session: it is measured on the monotonic clock.
    void wallClockJumps_data()
    {
        QTest::addColumn<qint64>("jumpSeconds");
        QTest::newRow("10 hours ahead") << qint64(10 * 3600);
        QTest::newRow("10 hours back") << qint64(-10 * 3600);
        QTest::newRow("a month ahead") << qint64(31 * 86400);
    }

    void wallClockJumps()
    {
        QFETCH(qint64, jumpSeconds);
        QCOMPARE(run({ info({ { QStringLiteral("maxSession"), 3600 } }), tick() }),
            QStringList { remainingLine("3600.0") });
        m_clock.now = m_clock.now.addSecs(jumpSeconds);
        QCOMPARE(run({ tick(), wait(3290), tick(), wait(295), tick(), tick() }),
            (QStringList { remainingLine("3595.0"), remainingLine("300.0"), remainingLine("0.0"),
                kSessionWarn, remainingLine("-5.0"), kSessionEnd, kQuitLogoff }));
        QVERIFY(ended());
    }

    void sessionMachine_data()
    {
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("ends");
        const QString maxSession = QStringLiteral("maxSession");

        QTest::newRow("off before any information, a line per tick")
            << Steps { tick(), tick() } << QStringList { kSessionOff, kSessionOff } << false;
        QTest::newRow("armed, warned, end on a later tick")
            << Steps { info({ { maxSession, 600 } }), wait(290), tick(), wait(6.25), tick(), wait(200),
                   tick(), wait(98), tick() }
            << QStringList { remainingLine("310.0"), remainingLine("298.75"), kSessionWarn,
                   remainingLine("93.75"), remainingLine("-9.25"), kSessionEnd, kQuitLogoff }
            << true;
        QTest::newRow("exactly 300 s left is no warning yet")
            << Steps { info({ { maxSession, 600 } }), wait(300), tick() }
            << QStringList { remainingLine("300.0") } << false;
        QTest::newRow("exactly 0 left ends the session")
            << Steps { info({ { maxSession, 600 } }), wait(500), tick(), wait(95), tick() }
            << QStringList { remainingLine("100.0"), kSessionWarn, remainingLine("0.0"), kSessionEnd,
                   kQuitLogoff }
            << true;
        QTest::newRow("used up on arrival: warning, then end on the next tick")
            << Steps { wait(700), info({ { maxSession, 600 } }), tick(), tick() }
            << QStringList { remainingLine("-100.0"), kSessionWarn, remainingLine("-105.0"), kSessionEnd,
                   kQuitLogoff }
            << true;
        QTest::newRow("maxSession 0 switches it off")
            << Steps { info({ { maxSession, 600 } }), tick(), info({ { maxSession, 0 } }), tick() }
            << QStringList { remainingLine("600.0"), kSessionOff } << false;
        QTest::newRow("a message without the key keeps the limit")
            << Steps { info({ { maxSession, 600 } }), tick(), info({ { QStringLiteral("idle"), 900 } }),
                   info({}), tick() }
            << QStringList { remainingLine("600.0"), remainingLine("595.0") } << false;
        QTest::newRow("a limit arriving 50 minutes in counts from the start")
            << Steps { wait(3000), info({ { maxSession, 3600 } }), tick() }
            << QStringList { remainingLine("600.0") } << false;
        QTest::newRow("the warning is given once per run")
            << Steps { info({ { maxSession, 200 } }), tick(), info({ { maxSession, 3600 } }), tick(),
                   info({ { maxSession, 200 } }), tick() }
            << QStringList { remainingLine("200.0"), kSessionWarn, remainingLine("3595.0"),
                   remainingLine("190.0") }
            << false;
    }

    void sessionMachine()
    {
        QFETCH(Steps, steps);
        QFETCH(QStringList, lines);
        QFETCH(bool, ends);
        QCOMPARE(run(steps), lines);
        QCOMPARE(ended(), ends);
    }

    // The session length is real elapsed time: the spring change of the clocks
    // does not take an hour off it.
    void sessionAcrossDaylightSaving()
    {
        const QDateTime before(QDate(2026, 3, 29), QTime(1, 30), Qt::LocalTime);
        if (before.addSecs(3600).offsetFromUtc() == before.offsetFromUtc())
            QSKIP("the local time zone has no daylight saving change on 2026-03-29");
        m_clock.now = before;
        QCOMPARE(run({ info({ { QStringLiteral("maxSession"), 7200 } }), wait(3600), tick() }),
            QStringList { remainingLine("3600.0") });
    }

    // SESSION_NOTIFY: the idle and session warnings also go to the desktop's
    // notification server, critical and without expiry; the idle one is
    // withdrawn when the user is back. Off: the server receives nothing.
    void desktopNotifications_data()
    {
        QTest::addColumn<bool>("notify");
        QTest::newRow("SESSION_NOTIFY true") << true;
        QTest::newRow("SESSION_NOTIFY false") << false;
    }

    void desktopNotifications()
    {
        QFETCH(bool, notify);
        agent::Config config = agent::config();
        config.SESSION_NOTIFY = notify;
        agent::setConfig(config);
        FakeNotificationsProcess server;
        QVERIFY(server.ready());

        // More time on offer: the session's warnings would carry the action,
        // the idle warning does not (more time does not help an idle user).
        m_tray->information({ { QStringLiteral("idle"), 600 }, { QStringLiteral("extend"), 600 },
            { QStringLiteral("extendsLeft"), 2 } });
        graceTicks();
        run({ idle(500), tick() });
        if (notify) {
            QVERIFY(server.waitForCalls(1, 10000));
            const QJsonObject shown = server.notifications().first();
            QCOMPARE(shown[QStringLiteral("actions")].toArray(), QJsonArray());
            QCOMPARE(shown[QStringLiteral("app_name")].toString(), config.APPLICATION_TITLE);
            QCOMPARE(shown[QStringLiteral("hints")].toObject()[QStringLiteral("urgency")].toInt(), 2);
            QCOMPARE(shown[QStringLiteral("expire_timeout")].toInt(), 0);
            QCOMPARE(
                shown[QStringLiteral("summary")].toString(), QStringLiteral("Your session will end soon"));
            // 100 s left at 09:00:00 (+ the ticks' time): under two minutes,
            // so minutes and seconds; the end at 09:01 or 09:02.
            const QString end = m_clock.now.addSecs(95).toString(QStringLiteral("HH:mm"));
            QVERIFY2(shown[QStringLiteral("body")].toString().contains(QRegularExpression(
                         QStringLiteral("will end at %1 \\(in 1 min [0-9]+ s\\)").arg(end))),
                qPrintable(shown[QStringLiteral("body")].toString()));
        }
        run({ idle(500), tick(), idle(10), tick() });
        m_tray->information({ { QStringLiteral("idle"), 600 }, { QStringLiteral("maxSession"), 200 } });
        run({ tick() });
        if (notify) {
            QVERIFY(server.waitForCalls(1, 10000, QStringLiteral("CloseNotification")));
            QVERIFY(server.waitForCalls(2, 10000));
            QCOMPARE(server.calls().size(), 3);
            QCOMPARE(server.closed().first()[QStringLiteral("id")],
                server.notifications().first()[QStringLiteral("id")]);
            const QJsonObject session = server.notifications().last();
            QCOMPARE(
                session[QStringLiteral("summary")].toString(), QStringLiteral("Session time almost over"));
            QCOMPARE(session[QStringLiteral("hints")].toObject()[QStringLiteral("urgency")].toInt(), 2);
            QVERIFY(session[QStringLiteral("id")] != server.notifications().first()[QStringLiteral("id")]);
        } else {
            QTest::qWait(500);
            QCOMPARE(server.calls().size(), 0);
        }
    }

    // Where no server answers (none on the bus, or one that refuses), the text
    // goes to the fallback; the call never waits for the answer.
    void notifierFallback_data()
    {
        QTest::addColumn<QStringList>("options"); // empty: no server at all
        QTest::newRow("no notification server") << QStringList();
        QTest::newRow("server refuses") << QStringList { QStringLiteral("--fail-notify") };
    }

    void notifierFallback()
    {
        QFETCH(QStringList, options);
        std::unique_ptr<FakeNotificationsProcess> server;
        if (!options.isEmpty()) {
            server = std::make_unique<FakeNotificationsProcess>(options);
            QVERIFY(server->ready());
        }
        QStringList shown;
        DesktopNotifier notifier(
            [&](const QString& summary, const QString& body) { shown << summary << body; });
        notifier.show(DesktopNotifier::Session, QStringLiteral("S"), QStringLiteral("B"));
        QVERIFY(shown.isEmpty()); // not within the call
        QTRY_COMPARE(shown, (QStringList { QStringLiteral("S"), QStringLiteral("B") }));
        // Withdrawing what was never shown sends nothing.
        notifier.withdraw(DesktopNotifier::Session);
        if (server) {
            QTest::qWait(200);
            QCOMPARE(server->closed().size(), 0);
        }
    }

    // Activity before the server has answered: the notification is still withdrawn.
    void withdrawnWhileOnItsWay()
    {
        FakeNotificationsProcess server;
        QVERIFY(server.ready());
        int fallbacks = 0;
        DesktopNotifier notifier([&](const QString&, const QString&) { ++fallbacks; });
        notifier.show(DesktopNotifier::Idle, QStringLiteral("S"), QStringLiteral("B"));
        notifier.withdraw(DesktopNotifier::Idle);
        QVERIFY(server.waitForCalls(1, 10000, QStringLiteral("CloseNotification")));
        QCOMPARE(server.closed().first()[QStringLiteral("id")],
            server.notifications().first()[QStringLiteral("id")]);
        QCOMPARE(fallbacks, 0);
    }

    // The stages before the end of the maximum session: one notification each,
    // replacing the one before, with the "extend" action while the service
    // offers more time; the user's choice of it goes to the service as REQ_EXTEND.
    void stagesWithTheExtendAction()
    {
        agent::Config config = agent::config();
        config.SESSION_NOTIFY = true;
        config.sessionWarnings = { 30, 120, 60 };
        agent::setConfig(config);
        // The stages are read when the tray is built.
        restartTray();
        FakeNotificationsProcess server;
        QVERIFY(server.ready());
        waitForTheServicesAnswer();

        const QVariantMap offer { { QStringLiteral("maxSession"), 300 }, { QStringLiteral("extend"), 600 },
            { QStringLiteral("extendsLeft"), 2 } };
        m_tray->information(offer);
        run({ wait(170), tick() }); // 130 s left: no stage yet
        run({ wait(15), tick() }); // 115 s left: 120 s stage
        QVERIFY(server.waitForCalls(1, 10000));
        run({ wait(60), tick() }); // 55 s left: 60 s stage
        QVERIFY(server.waitForCalls(2, 10000));
        const QList<QJsonObject> shown = server.notifications();
        QCOMPARE(shown.at(1)[QStringLiteral("replaces_id")], shown.at(0)[QStringLiteral("id")]);
        for (const QJsonObject& n : shown) {
            QCOMPARE(n[QStringLiteral("summary")].toString(), QStringLiteral("Session time almost over"));
            QCOMPARE(n[QStringLiteral("actions")].toArray(),
                (QJsonArray { QStringLiteral("extend"), QStringLiteral("10 more minutes") }));
        }
        // 115 s left at the first stage: minutes and seconds, not "in 2 min".
        QVERIFY2(shown.at(0)[QStringLiteral("body")].toString().contains(
                     QRegularExpression(QStringLiteral("\\(in 1 min 5[0-9] s\\)"))),
            qPrintable(shown.at(0)[QStringLiteral("body")].toString()));

        m_service->clearRequests();
        QVERIFY(
            server.invokeAction(uint(shown.at(1)[QStringLiteral("id")].toInt()), QStringLiteral("extend")));
        QVERIFY(m_service->waitForRequest(agent::REQ_EXTEND, 10000));

        // Granted: 600 s more. The stages ahead are given again, once each.
        QVariantMap granted = offer;
        granted[QStringLiteral("maxSession")] = 900;
        granted[QStringLiteral("extendsLeft")] = 0;
        m_tray->information(granted);
        // The warning on screen is replaced by one with the new end and no
        // dead action.
        QVERIFY(server.waitForCalls(3, 10000));
        const QJsonObject moved = server.notifications().last();
        QCOMPARE(moved[QStringLiteral("replaces_id")], shown.at(1)[QStringLiteral("id")]);
        QCOMPARE(moved[QStringLiteral("actions")].toArray(), QJsonArray());
        // 600 s later than the end the first stage gave.
        const QRegularExpression endIn(QStringLiteral("will end at ([0-9:]+) "));
        const QTime firstEnd = QTime::fromString(
            endIn.match(shown.at(0)[QStringLiteral("body")].toString()).captured(1), QStringLiteral("HH:mm"));
        QVERIFY(firstEnd.isValid());
        const QString body = moved[QStringLiteral("body")].toString();
        QVERIFY2(body.contains(QStringLiteral("will end at %1 (in 11 minutes)")
                                   .arg(firstEnd.addSecs(600).toString(QStringLiteral("HH:mm")))),
            qPrintable(body));
        run({ tick() }); // 650 s left: nothing
        run({ wait(540), tick() }); // 105 s left
        QVERIFY(server.waitForCalls(4, 10000));
        // None left: no action any more.
        QCOMPARE(server.notifications().last()[QStringLiteral("actions")].toArray(), QJsonArray());

        // A refusal is shown with the service's reason.
        QVariantMap refused = granted;
        refused[QStringLiteral("refused")] = QStringLiteral("No more extensions are left for this session.");
        m_tray->information(refused);
        QVERIFY(server.waitForCalls(5, 10000));
        QCOMPARE(server.notifications().last()[QStringLiteral("body")].toString(),
            refused[QStringLiteral("refused")].toString());
    }

    // Another program's notification with an action of the same key: its
    // choice asks the service for nothing, the agent's own does.
    void foreignExtendActionAsksForNothing()
    {
        agent::Config config = agent::config();
        config.SESSION_NOTIFY = true;
        config.sessionWarnings = { 120 };
        agent::setConfig(config);
        restartTray();
        FakeNotificationsProcess server;
        QVERIFY(server.ready());
        waitForTheServicesAnswer();
        m_tray->information({ { QStringLiteral("maxSession"), 300 }, { QStringLiteral("extend"), 600 },
            { QStringLiteral("extendsLeft"), 2 } });
        run({ wait(185), tick() }); // 115 s left: the stage, with the action
        QVERIFY(server.waitForCalls(1, 10000));
        const uint own = uint(server.notifications().first()[QStringLiteral("id")].toInt());
        QDBusMessage notify = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("Notify"));
        notify << QStringLiteral("another program") << 0u << QString() << QStringLiteral("Updates")
               << QStringLiteral("Restart now?")
               << QStringList { QStringLiteral("extend"), QStringLiteral("Later") } << QVariantMap()
               << qint32(0);
        const QDBusMessage foreign = QDBusConnection::sessionBus().call(notify, QDBus::Block, 5000);
        QCOMPARE(foreign.type(), QDBusMessage::ReplyMessage);
        QVERIFY(foreign.arguments().value(0).toUInt() != own);

        m_service->clearRequests();
        QVERIFY(server.invokeAction(foreign.arguments().value(0).toUInt(), QStringLiteral("extend")));
        QVERIFY(server.invokeAction(own, QStringLiteral("extend")));
        QVERIFY(m_service->waitForRequest(agent::REQ_EXTEND, 10000));
        // The logout goes on the same link after both: once it has arrived,
        // any request the other program's choice made has too.
        m_tray->quit();
        QVERIFY(m_service->waitForRequest(agent::REQ_LOGOUT, 10000));
        QCOMPARE(m_service->requests(agent::REQ_EXTEND).size(), 1);
    }

    // With SESSION_NOTIFY off a refusal stays in the log: the notification
    // that comes once it is on again is the first the server sees.
    void refusalNotShownWithNotificationsOff()
    {
        agent::Config config = agent::config();
        config.SESSION_NOTIFY = false;
        agent::setConfig(config);
        FakeNotificationsProcess server;
        QVERIFY(server.ready());
        waitForTheServicesAnswer();
        m_tray->information({ { QStringLiteral("refused"), QStringLiteral("while off") } });
        config.SESSION_NOTIFY = true;
        agent::setConfig(config);
        m_tray->information({ { QStringLiteral("refused"), QStringLiteral("while on") } });
        QVERIFY(server.waitForCalls(1, 10000));
        const QList<QJsonObject> shown = server.notifications();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first()[QStringLiteral("body")].toString(), QStringLiteral("while on"));
    }

    // The last minute: a window on top that counts down each second without
    // taking the keyboard; its button asks for more time; for the idle limit
    // the first input closes it.
    void countdownWindow()
    {
        agent::Config config = agent::config();
        config.SESSION_NOTIFY = true;
        agent::setConfig(config);
        QLineEdit editor;
        editor.show();
        editor.activateWindow();
        editor.setFocus();
        QVERIFY(QTest::qWaitForWindowActive(&editor));
        waitForTheServicesAnswer();

        m_tray->information({ { QStringLiteral("maxSession"), 100 }, { QStringLiteral("extend"), 300 },
            { QStringLiteral("extendsLeft"), 1 } });
        run({ wait(50), tick() }); // 50 s left
        const QList<CountdownWindow*> countdowns = visibleCountdowns();
        QCOMPARE(countdowns.size(), 1);
        CountdownWindow& window = *countdowns.first();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY2(window.text().contains(QStringLiteral("ends in 50 s. Unsaved work will be lost")),
            qPrintable(window.text()));
        // The tick's 5 s have passed since; the window follows the clock each second.
        QCOMPARE(window.secondsLeft(), 45);
        QTRY_VERIFY2(window.text().contains(QStringLiteral("ends in 45 s")), qPrintable(window.text()));
        m_clock.advance(1);
        QTRY_VERIFY2(window.text().contains(QStringLiteral("ends in 44 s")), qPrintable(window.text()));
        // The user's window kept the keyboard.
        QTest::qWait(300);
        QCOMPARE(QApplication::activeWindow(), &editor);
        QVERIFY(editor.hasFocus());

        auto* button = window.findChild<QPushButton*>(QStringLiteral("countdownExtend"));
        QVERIFY(button && button->isVisible());
        QCOMPARE(button->text(), QStringLiteral("5 more minutes"));
        m_service->clearRequests();
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(m_service->waitForRequest(agent::REQ_EXTEND, 10000));
        // More time: the next check takes the window away.
        m_tray->information({ { QStringLiteral("maxSession"), 400 }, { QStringLiteral("extend"), 300 },
            { QStringLiteral("extendsLeft"), 0 } });
        run({ tick() });
        QVERIFY(!window.isVisible());

        // Idle: 40 s left of 600; any input (the idle time falls) closes it within a second.
        m_tray->information({ { QStringLiteral("idle"), 600 }, { QStringLiteral("maxSession"), 4000 } });
        graceTicks();
        run({ idle(560), tick() });
        QVERIFY(window.isVisible());
        QVERIFY2(window.text().contains(QStringLiteral("inactive")), qPrintable(window.text()));
        QVERIFY(!button->isVisible());
        m_ops.idle = 0.5;
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 3000);
    }

    // Both limits end at the same moment: the countdown gives the maximum's
    // reason and its button, since input would not keep the session.
    void countdownOfATieShowsTheMaximum()
    {
        agent::Config config = agent::config();
        config.SESSION_NOTIFY = true;
        agent::setConfig(config);
        waitForTheServicesAnswer();
        m_tray->information({ { QStringLiteral("idle"), 600 }, { QStringLiteral("maxSession"), 100 },
            { QStringLiteral("extend"), 300 }, { QStringLiteral("extendsLeft"), 1 } });
        graceTicks();
        run({ wait(50), idle(550), tick() }); // 50 s left of both
        const QList<CountdownWindow*> countdowns = visibleCountdowns();
        QCOMPARE(countdowns.size(), 1);
        CountdownWindow& window = *countdowns.first();
        QVERIFY2(
            window.text().startsWith(QStringLiteral("Your session ends in ")), qPrintable(window.text()));
        auto* button = window.findChild<QPushButton*>(QStringLiteral("countdownExtend"));
        QVERIFY(button && button->isVisible());
        // No limit any more: the window goes, for the tests after this one.
        m_tray->information({ { QStringLiteral("idle"), 0 }, { QStringLiteral("maxSession"), 0 } });
        run({ tick() });
        QVERIFY(!window.isVisible());
    }

    // The locked limit is warned about where the user can still see it: its
    // stage as a notification (it stays after the unlock, for a locker that
    // hides notifications), the countdown in its last minute with the
    // locked limit's words; unlocking stops the count and closes the window.
    void lockedLimitWarnedAndStoppedByTheUnlock()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"))
            QSKIP("needs the test desktop's private system bus (scripts/test-desktop.sh)");
        agent::Config config = agent::config();
        config.SESSION_NOTIFY = true;
        agent::setConfig(config);
        FakeNotificationsProcess server;
        QVERIFY(server.ready());
        FakeLogindProcess logind;
        QVERIFY(logind.ready());
        waitForTheServicesAnswer();
        // The default stage (300 s) lies before the lock's 130 s: warned at the first check.
        m_tray->information({ { QStringLiteral("maxLocked"), 130 } });
        QTRY_VERIFY(logind.calls().filter(QStringLiteral("GetSessionByPID")).size() >= 1);
        const auto setLocked = [](bool locked) {
            QDBusMessage hint = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                QStringLiteral("/org/freedesktop/login1/session/c1"),
                QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("SetLockedHint"));
            hint << locked;
            return QDBusConnection::systemBus().call(hint, QDBus::Block, 5000).type()
                == QDBusMessage::ReplyMessage;
        };
        QVERIFY(setLocked(true));
        QTRY_VERIFY(m_log->lines().contains(QStringLiteral("INFO The session is locked")));
        run({ tick() });
        QVERIFY(server.waitForCalls(1, 10000));
        const QJsonObject warned = server.notifications().constLast();
        QCOMPARE(warned[QStringLiteral("summary")].toString(), QStringLiteral("Locked session will end"));
        QVERIFY2(warned[QStringLiteral("body")].toString().contains(QStringLiteral("unless it is unlocked")),
            qPrintable(warned[QStringLiteral("body")].toString()));
        QVERIFY(visibleCountdowns().isEmpty());
        run({ wait(75), tick() }); // 50 s left
        const QList<CountdownWindow*> countdowns = visibleCountdowns();
        QCOMPARE(countdowns.size(), 1);
        CountdownWindow& window = *countdowns.first();
        QVERIFY2(window.text().contains(QStringLiteral("locked too long: it ends in 50 s")),
            qPrintable(window.text()));
        QCOMPARE(server.notifications().size(), 1); // one stage, once
        QVERIFY(setLocked(false));
        QTRY_VERIFY(!window.isVisible());
        run({ wait(100), tick() });
        QVERIFY(!ended());
        QVERIFY(visibleCountdowns().isEmpty());
        QCOMPARE(server.calls(QStringLiteral("CloseNotification")).size(), 0);
        m_tray->information({ { QStringLiteral("maxLocked"), 0 } });
    }

    // Both limits end the session in one tick; the logoff is decided once.
    void bothLimitsInOneTick()
    {
        m_tray->information({ { QStringLiteral("idle"), 600 }, { QStringLiteral("maxSession"), 100 } });
        graceTicks();
        m_clock.advance(200);
        m_ops.idle = 900;
        m_service->clearRequests();
        QCOMPARE(run({ tick() }),
            (QStringList { idleLine("900.0"), kIdleWarn, kIdleEnd, kQuitLogoff, remainingLine("-100.0"),
                kSessionEnd, kQuitLogoff }));
        QVERIFY(ended());
        // The agent hangs up right after its logout; a loaded machine may
        // schedule the service only then.
        QTRY_COMPARE_WITH_TIMEOUT(m_service->requests(agent::REQ_LOGOUT).size(), 1, 20000);
    }
};

QTEST_MAIN(TestSessionLimits)
#include "tst_limits_session.moc"
