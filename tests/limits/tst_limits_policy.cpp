// The two limit state machines on their own: a tick at a time with an idle
// reading or an elapsed time in, the signals out. No X server, no service.
#include "SessionPolicy.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

SessionPolicy::IdleReading seconds(double s)
{
    return { s, QString() };
}
SessionPolicy::IdleReading failure(const char* text)
{
    return { 0, QString::fromLatin1(text) };
}

// Counts the signals of one policy.
struct Spies
{
    explicit Spies(SessionPolicy& p)
        : idleWarning(&p, &SessionPolicy::idleWarning)
        , withdrawn(&p, &SessionPolicy::idleWarningWithdrawn)
        , sessionWarning(&p, &SessionPolicy::sessionWarning)
        , end(&p, &SessionPolicy::endRequested)
    { }
    void clear()
    {
        idleWarning.clear();
        withdrawn.clear();
        sessionWarning.clear();
        end.clear();
    }
    QSignalSpy idleWarning;
    QSignalSpy withdrawn;
    QSignalSpy sessionWarning;
    QSignalSpy end;
};

} // namespace

Q_DECLARE_METATYPE(SessionPolicy::IdleReading)

class TestLimitsPolicy : public QObject
{
    Q_OBJECT

private:
    // An idle limit of 600 s past its grace ticks; warned first when asked.
    static void watchIdle(SessionPolicy& policy, bool warned)
    {
        policy.setIdleLimit(600);
        for (int i = 0; i < SessionPolicy::kGraceTicks; ++i)
            QVERIFY(policy.checkIdle([] {
                qFatal("read during the grace ticks");
                return seconds(0);
            }));
        if (warned)
            policy.checkIdle([] { return seconds(500); });
        QCOMPARE(policy.idleWarnArmed(), !warned);
    }

private Q_SLOTS:
    void idleTable_data()
    {
        QTest::addColumn<bool>("warned");
        QTest::addColumn<SessionPolicy::IdleReading>("reading");
        QTest::addColumn<bool>("warns");
        QTest::addColumn<bool>("withdraws");
        QTest::addColumn<bool>("ends");
        QTest::addColumn<bool>("armedAfter");

        // state, reading (limit 600), then what the tick does
        QTest::newRow("armed, plenty left") << false << seconds(300) << false << false << false << true;
        QTest::newRow("armed, exactly 120 left") << false << seconds(480) << false << false << false << true;
        QTest::newRow("armed, just under 120") << false << seconds(480.5) << true << false << false << false;
        QTest::newRow("armed, exactly 0 left: warning and end")
            << false << seconds(600) << true << false << true << false;
        QTest::newRow("armed, far past the limit")
            << false << seconds(86400) << true << false << true << false;
        QTest::newRow("warned, active again: re-armed, withdrawn")
            << true << seconds(10) << false << true << false << true;
        QTest::newRow("warned, exactly 120 left: stays warned")
            << true << seconds(480) << false << false << false << false;
        QTest::newRow("warned, still idle") << true << seconds(550) << false << false << false << false;
        QTest::newRow("warned, used up: end only") << true << seconds(600) << false << false << true << false;
        QTest::newRow("armed, reading failed: nothing")
            << false << failure("no source") << false << false << false << true;
        QTest::newRow("warned, reading failed: nothing")
            << true << failure("no source") << false << false << false << false;
    }

    void idleTable()
    {
        QFETCH(bool, warned);
        QFETCH(SessionPolicy::IdleReading, reading);
        QFETCH(bool, warns);
        QFETCH(bool, withdraws);
        QFETCH(bool, ends);
        QFETCH(bool, armedAfter);
        SessionPolicy policy;
        watchIdle(policy, warned);
        Spies spies(policy);

        int reads = 0;
        const bool ok = policy.checkIdle([&] {
            ++reads;
            return reading;
        });
        QCOMPARE(reads, 1);
        QCOMPARE(ok, reading.error.isNull());
        QCOMPARE(spies.idleWarning.size(), warns ? 1 : 0);
        if (warns)
            QCOMPARE(spies.idleWarning.first().first().toDouble(), 600 - reading.seconds);
        QCOMPARE(spies.withdrawn.size(), withdraws ? 1 : 0);
        QCOMPARE(spies.end.size(), ends ? 1 : 0);
        if (ends)
            QCOMPARE(spies.end.first().first().value<SessionPolicy::End>(), SessionPolicy::End::Idle);
        QCOMPARE(policy.idleWarnArmed(), armedAfter);
        QCOMPARE(spies.sessionWarning.size(), 0);
    }

    // Grace ticks count only while a limit is set and are never re-armed;
    // no limit and a limit of 0 read nothing.
    void idleGraceAndOff()
    {
        SessionPolicy policy;
        int reads = 0;
        const auto read = [&] {
            ++reads;
            return seconds(0);
        };
        policy.checkIdle(read);
        QCOMPARE(policy.graceTicks(), SessionPolicy::kGraceTicks);
        policy.setIdleLimit(0);
        policy.checkIdle(read);
        QCOMPARE(policy.graceTicks(), SessionPolicy::kGraceTicks);
        policy.setIdleLimit(600);
        for (int i = 0; i < SessionPolicy::kGraceTicks; ++i)
            policy.checkIdle(read);
        QCOMPARE(reads, 0);
        policy.checkIdle(read);
        QCOMPARE(reads, 1);
        policy.setIdleLimit(std::nullopt);
        policy.checkIdle(read);
        policy.setIdleLimit(600);
        policy.checkIdle(read);
        QCOMPARE(reads, 2);
    }

    void sessionTable_data()
    {
        QTest::addColumn<qlonglong>("maxSession"); // -1: never set
        QTest::addColumn<bool>("warned");
        QTest::addColumn<double>("elapsed");
        QTest::addColumn<bool>("warns");
        QTest::addColumn<bool>("ends");

        QTest::newRow("never set") << -1LL << false << 1e9 << false << false;
        QTest::newRow("0 is off") << 0LL << false << 1e9 << false << false;
        QTest::newRow("armed, exactly 300 left") << 600LL << false << 300.0 << false << false;
        QTest::newRow("armed, just under 300") << 600LL << false << 300.5 << true << false;
        QTest::newRow("armed, used up: warning, no end this tick")
            << 600LL << false << 700.0 << true << false;
        QTest::newRow("warned, time left") << 600LL << true << 599.0 << false << false;
        QTest::newRow("warned, exactly 0 left") << 600LL << true << 600.0 << false << true;
        QTest::newRow("warned, used up") << 600LL << true << 700.0 << false << true;
    }

    void sessionTable()
    {
        QFETCH(qlonglong, maxSession);
        QFETCH(bool, warned);
        QFETCH(double, elapsed);
        QFETCH(bool, warns);
        QFETCH(bool, ends);
        SessionPolicy policy;
        if (maxSession >= 0)
            policy.setMaxSession(maxSession);
        if (warned)
            policy.checkMaxSession(maxSession - 100);
        QCOMPARE(policy.sessionWarnArmed(), !warned);
        Spies spies(policy);

        policy.checkMaxSession(elapsed);
        QCOMPARE(spies.sessionWarning.size(), warns ? 1 : 0);
        if (warns)
            QCOMPARE(spies.sessionWarning.first().first().toDouble(), maxSession - elapsed);
        QCOMPARE(spies.end.size(), ends ? 1 : 0);
        if (ends)
            QCOMPARE(spies.end.first().first().value<SessionPolicy::End>(), SessionPolicy::End::MaxSession);
        QCOMPARE(spies.idleWarning.size() + spies.withdrawn.size(), 0);
    }

    // The session warning is given once per run, whatever the limit does later.
    void sessionWarningOnce()
    {
        SessionPolicy policy;
        Spies spies(policy);
        policy.setMaxSession(200);
        policy.checkMaxSession(0);
        policy.setMaxSession(3600);
        policy.checkMaxSession(5);
        policy.setMaxSession(200);
        policy.checkMaxSession(10);
        QCOMPARE(spies.sessionWarning.size(), 1);
        QVERIFY(!policy.sessionWarnArmed());
    }
};

QTEST_GUILESS_MAIN(TestLimitsPolicy)
#include "tst_limits_policy.moc"
