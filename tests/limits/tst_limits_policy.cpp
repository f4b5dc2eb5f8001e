// The two limit state machines on their own: a tick at a time with an idle
// reading or an elapsed time in, the signals out. No X server, no service.
#include "SessionPolicy.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// A successful reading carries a null error string; idleTable derives the expected return value of
// checkIdle from exactly that.
SessionPolicy::IdleReading seconds(double s)
{
    return { s, QString() };
}
// The text makes the error non-null, which marks the reading as failed. The 0 beside it is only a
// filler and must not be taken for "active just now".
SessionPolicy::IdleReading failure(const char* text)
{
    return { 0, QString::fromLatin1(text) };
}

// Counts the signals of one policy.
struct Spies
{
    // Counting starts at construction, so a test that first brings the policy into a state builds
    // its Spies afterwards; otherwise signals from that preparation would be counted too.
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

// Lets a reading travel through QVariant, which addColumn and QFETCH need. The macro has to stand
// at global scope and ahead of the first use as a column type.
Q_DECLARE_METATYPE(SessionPolicy::IdleReading)

class TestLimitsPolicy : public QObject
{
    Q_OBJECT

private:
    // An idle limit of 600 s past its grace ticks; warned first when asked.
    static void watchIdle(SessionPolicy& policy, bool warned)
    {
        policy.setIdleLimit(600);
        // Uses up the grace ticks so that the caller's next check is the first one to read. Each
        // grace tick must return true without calling the reader, and a reader called too early
        // aborts the run.
        for (int i = 0; i < SessionPolicy::kGraceTicks; ++i)
            QVERIFY(policy.checkIdle([] {
                qFatal("read during the grace ticks");
                return seconds(0);
            }));
        // 600 - 500 leaves 100 s, under the 120 s threshold, so this tick gives the warning and
        // disarms it.
        if (warned)
            policy.checkIdle([] { return seconds(500); });
        // Confirms the starting state, so that a broken preparation shows up here and not as a
        // puzzling table failure.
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
        // The threshold is strict: 600 - 480 = 120 does not warn, while 480.5 in the next row
        // leaves 119.5 and does.
        QTest::newRow("armed, exactly 120 left") << false << seconds(480) << false << false << false << true;
        QTest::newRow("armed, just under 120") << false << seconds(480.5) << true << false << false << false;
        // Nothing defers the idle end: a single reading that uses up the limit gives both signals
        // in one tick. The session limit differs, see sessionTable_data.
        QTest::newRow("armed, exactly 0 left: warning and end")
            << false << seconds(600) << true << false << true << false;
        QTest::newRow("armed, far past the limit")
            << false << seconds(86400) << true << false << true << false;
        // 590 s left is above 120, so the warning is taken back and can be given again later.
        QTest::newRow("warned, active again: re-armed, withdrawn")
            << true << seconds(10) << false << true << false << true;
        // Re-arming needs more than 120 s left. At exactly 120 neither state changes, so a value
        // on the boundary cannot make the warning flip back and forth.
        QTest::newRow("warned, exactly 120 left: stays warned")
            << true << seconds(480) << false << false << false << false;
        QTest::newRow("warned, still idle") << true << seconds(550) << false << false << false << false;
        QTest::newRow("warned, used up: end only") << true << seconds(600) << false << false << true << false;
        QTest::newRow("armed, reading failed: nothing")
            << false << failure("no source") << false << false << false << true;
        // Were the failed reading's 0 s used, 600 s would seem to be left and the warning would be
        // withdrawn. A failure must leave the state as it was.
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
        // Runs before the spies exist, so the warning given for the warned rows is not counted
        // below.
        watchIdle(policy, warned);
        Spies spies(policy);

        int reads = 0;
        const bool ok = policy.checkIdle([&] {
            ++reads;
            return reading;
        });
        // One tick asks the idle source once, whatever the outcome.
        QCOMPARE(reads, 1);
        QCOMPARE(ok, reading.error.isNull());
        QCOMPARE(spies.idleWarning.size(), warns ? 1 : 0);
        // The warning carries the seconds left, not the idle time: 480.5 s idle gives 119.5, and
        // 86400 s gives -85800, unclamped.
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
        // No limit has been set yet, so this check neither reads nor spends a grace tick.
        policy.checkIdle(read);
        QCOMPARE(policy.graceTicks(), SessionPolicy::kGraceTicks);
        policy.setIdleLimit(0);
        policy.checkIdle(read);
        QCOMPARE(policy.graceTicks(), SessionPolicy::kGraceTicks);
        policy.setIdleLimit(600);
        // Spends the whole grace period; reads still being 0 afterwards shows that the limit of 0
        // above was treated as off.
        for (int i = 0; i < SessionPolicy::kGraceTicks; ++i)
            policy.checkIdle(read);
        QCOMPARE(reads, 0);
        policy.checkIdle(read);
        QCOMPARE(reads, 1);
        // Removing the limit stops the reading, but setting it again brings no new grace period:
        // of the two checks that follow, only the second reads, which takes the count from 1 to 2.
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
        // Strict like the idle threshold, but at 300 s: 600 - 300 = 300 stays silent, and 300.5
        // elapsed leaves 299.5 and warns.
        QTest::newRow("armed, exactly 300 left") << 600LL << false << 300.0 << false << false;
        QTest::newRow("armed, just under 300") << 600LL << false << 300.5 << true << false;
        // The tick that warns does not test for the end, even with -100 s left. The end comes with
        // a later tick, as the warned rows show.
        QTest::newRow("armed, used up: warning, no end this tick")
            << 600LL << false << 700.0 << true << false;
        QTest::newRow("warned, time left") << 600LL << true << 599.0 << false << false;
        // The end includes zero: 600 - 600 = 0 ends the session, while 599 elapsed still leaves it
        // running.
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
        // The -1 row skips the setter, so it tests a policy that was never given a maximum, as
        // distinct from one set to 0.
        if (maxSession >= 0)
            policy.setMaxSession(maxSession);
        // Leaves 100 s, below 300, which gives the warning before the spies are attached. Warned
        // rows therefore need a real maximum.
        if (warned)
            policy.checkMaxSession(maxSession - 100);
        QCOMPARE(policy.sessionWarnArmed(), !warned);
        Spies spies(policy);

        policy.checkMaxSession(elapsed);
        QCOMPARE(spies.sessionWarning.size(), warns ? 1 : 0);
        // As with the idle warning, the argument is the time left and may be negative: 600 - 700
        // gives -100.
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
        // 200 s left is under 300 and warns at once. The maximum of 3600 then leaves 3595 s, yet
        // falling back to 190 s must stay silent, because this warning is not re-armed as the idle
        // one is.
        policy.setMaxSession(200);
        policy.checkMaxSession(0);
        policy.setMaxSession(3600);
        policy.checkMaxSession(5);
        policy.setMaxSession(200);
        policy.checkMaxSession(10);
        QCOMPARE(spies.sessionWarning.size(), 1);
        QVERIFY(!policy.sessionWarnArmed());
    }

    // The stages before the end of the maximum session, one tick per
    // remaining time: a rising remaining time is more time granted.
    void stages_data()
    {
        QTest::addColumn<QList<qint64>>("stages");
        QTest::addColumn<QList<double>>("remaining");
        QTest::addColumn<QList<bool>>("notifies");

        const QList<qint64> three { 5, 20, 10 }; // any order: longest first is taken
        // 19 passes the stage at 20, 9 the one at 10 and 4 the one at 5; the values between them
        // pass nothing new.
        QTest::newRow("each stage once, in order") << three << QList<double> { 25, 19, 15, 9, 4, 1 }
                                                   << QList<bool> { false, true, false, true, true, false };
        QTest::newRow("exactly at a stage: not passed yet")
            << three << QList<double> { 20, 19.9 } << QList<bool> { false, true };
        // Falling from 25 to 4 passes 20, 10 and 5 together. All three are spent by the one
        // notice, so 2 is silent.
        QTest::newRow("several passed in one tick: one notice")
            << three << QList<double> { 25, 4, 2 } << QList<bool> { false, true, false };
        QTest::newRow("starting inside the stages")
            << three << QList<double> { 15, 12, 9 } << QList<bool> { true, false, true };
        // Going from 9 back up to 19 re-arms the stage at 10 but not the one at 20, which is still
        // behind. So 19 and 15 are silent and the second 9 notifies again.
        QTest::newRow("more time re-arms only the stages ahead")
            << three << QList<double> { 25, 19, 9, 19, 15, 9 }
            << QList<bool> { false, true, true, false, false, true };
        // 30 lies above all stages, so 19 passes 20 anew, and the last 4 passes 10 and 5 with one
        // notice.
        QTest::newRow("more time than every stage re-arms all")
            << three << QList<double> { 4, 30, 19, 4 } << QList<bool> { true, false, true, true };
        QTest::newRow("used up at the first tick still notifies")
            << QList<qint64> { 300 } << QList<double> { -5, -10 } << QList<bool> { true, false };
        QTest::newRow("no stages") << QList<qint64>() << QList<double> { 25, 1 }
                                   << QList<bool> { false, false };
    }

    void stages()
    {
        QFETCH(QList<qint64>, stages);
        QFETCH(QList<double>, remaining);
        QFETCH(QList<bool>, notifies);
        SessionPolicy policy;
        policy.setStages(stages);
        policy.setMaxSession(1000);
        QSignalSpy reached(&policy, &SessionPolicy::stageReached);
        for (int i = 0; i < remaining.size(); ++i) {
            reached.clear();
            // The maximum stays at 1000 and the elapsed time is derived from the wanted remainder:
            // 25 left means 975 elapsed. More time granted thus appears as a smaller elapsed
            // value.
            policy.checkMaxSession(1000 - remaining.at(i));
            QVERIFY2(
                reached.size() == (notifies.at(i) ? 1 : 0), qPrintable(QStringLiteral("tick %1").arg(i)));
            if (notifies.at(i))
                QCOMPARE(reached.first().first().toDouble(), remaining.at(i));
        }
    }

    // The last minute of either limit, one tick per remaining time.
    void finalStretch_data()
    {
        QTest::addColumn<SessionPolicy::End>("limit");
        QTest::addColumn<QList<double>>("remaining");
        QTest::addColumn<QString>("expected"); // per tick: i in, l left, - neither

        const auto max = SessionPolicy::End::MaxSession;
        const auto idle = SessionPolicy::End::Idle;
        // The stretch includes 60 but not 0: the tick that uses up the time reports neither
        // entering nor leaving.
        QTest::newRow("session: counted from 60 s on, not at the end")
            << max << QList<double> { 61, 60, 30, 0 } << QStringLiteral("-ii-");
        // Leaving is reported on the change only: 90 after 30 gives it, 120 after that gives
        // nothing, and 55 enters again.
        QTest::newRow("session: more time leaves it once")
            << max << QList<double> { 30, 90, 120, 55 } << QStringLiteral("il-i");
        QTest::newRow("idle: counted in the last minute")
            << idle << QList<double> { 61, 59.5, 1 } << QStringLiteral("-ii");
        QTest::newRow("idle: input leaves it")
            << idle << QList<double> { 30, 500, 45 } << QStringLiteral("ili");
    }

    void finalStretch()
    {
        QFETCH(SessionPolicy::End, limit);
        QFETCH(QList<double>, remaining);
        QFETCH(QString, expected);
        SessionPolicy policy;
        policy.setMaxSession(1000);
        // The grace ticks must be spent first, or the early checks would read nothing and the
        // expected letters would be out of step.
        if (limit == SessionPolicy::End::Idle)
            watchIdle(policy, false);
        QSignalSpy in(&policy, &SessionPolicy::finalStretch);
        QSignalSpy left(&policy, &SessionPolicy::finalStretchLeft);
        for (int i = 0; i < remaining.size(); ++i) {
            in.clear();
            left.clear();
            const double r = remaining.at(i);
            // Turns the wanted remainder into an idle time against the limit of 600 set by
            // watchIdle: 61 left is a reading of 539.
            if (limit == SessionPolicy::End::Idle)
                policy.checkIdle([r] { return seconds(600 - r); });
            else
                policy.checkMaxSession(1000 - r);
            const QChar got = !in.isEmpty() ? QLatin1Char('i')
                : !left.isEmpty()           ? QLatin1Char('l')
                                            : QLatin1Char('-');
            QVERIFY2(got == expected.at(i), qPrintable(QStringLiteral("tick %1: %2").arg(i).arg(got)));
            // The letter above prefers "i" when both signals came, so this separate check is what
            // catches a tick that gives both.
            QVERIFY(in.size() + left.size() <= 1);
            if (!in.isEmpty()) {
                // The signal names the limit that is running out and then the seconds left, so one
                // signal serves both limits.
                QCOMPARE(in.first().at(0).value<SessionPolicy::End>(), limit);
                QCOMPARE(in.first().at(1).toDouble(), r);
            }
        }
    }
};

// Runs with a QCoreApplication and no GUI, so the tests need no display.
QTEST_GUILESS_MAIN(TestLimitsPolicy)
#include "tst_limits_policy.moc"
