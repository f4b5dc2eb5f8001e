// Planned logoffs as rules on given times: which warning or logoff is due
// when the service looks at a moment, what a late look skips, what survives a
// restart, when new logins are kept out, what a session starting mid-window
// is told.
#include "schedule/LogoffSchedule.h"
#include "utils/Errors.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

using agent::linux_platform::LogoffSchedule;

namespace {

const QDateTime kStart = QDateTime::fromString(QStringLiteral("2026-12-15T01:00:00Z"), Qt::ISODate);

LogoffSchedule::Plan planIn(qint64 seconds, const QList<qint64>& warnings)
{
    LogoffSchedule::Plan plan;
    plan.at = kStart.addSecs(seconds);
    plan.warnings = warnings;
    plan.caller = QStringLiteral("root");
    plan.callerUid = 0;
    return plan;
}

// "warn 600 (skipped 1)", "logoff (skipped 2)"
QString describe(const QList<LogoffSchedule::Due>& due)
{
    QStringList out;
    for (const LogoffSchedule::Due& d : due) {
        QString text = d.step == LogoffSchedule::Step::Logoff ? QStringLiteral("logoff")
                                                              : QStringLiteral("warn %1").arg(d.secondsLeft);
        if (d.skipped)
            text += QStringLiteral(" (skipped %1)").arg(d.skipped);
        out.append(text);
    }
    return out.join(QStringLiteral(", "));
}

} // namespace

class TestServiceSchedule : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stepsAtTheirTimes_data();
    void stepsAtTheirTimes();
    void survivesARestart();
    void unreadableFileKeptAside_data();
    void unreadableFileKeptAside();
    void unrecordedStepIsHeld();
    void cancelledPlanSendsNothing();
    void loginsKeptOutFromTheFirstWarning();
    void sessionStartingMidWindowIsWarned();
    void atTheNextClockTime_data();
    void atTheNextClockTime();
    void springForwardDayMeansTheNextDay();
    void inWholeSeconds_data();
    void inWholeSeconds();
    void stagesOfANewPlan_data();
    void stagesOfANewPlan();
};

void TestServiceSchedule::stepsAtTheirTimes_data()
{
    QTest::addColumn<qint64>("in");
    QTest::addColumn<QList<qint64>>("warnings");
    QTest::addColumn<QList<qint64>>("looks"); // seconds after the plan was made
    QTest::addColumn<QString>("expected"); // what each look returns, "|" between looks

    const QList<qint64> stages { 3600, 900, 300, 60 };
    QTest::newRow("every stage on time")
        << qint64(7200) << stages << QList<qint64> { 3599, 3600, 6300, 6900, 7140, 7200 }
        << QStringLiteral("|warn 3600|warn 900|warn 300|warn 60|logoff");
    QTest::newRow("each step once") << qint64(120) << QList<qint64> { 60 }
                                    << QList<qint64> { 60, 61, 119, 120, 121 }
                                    << QStringLiteral("warn 60|||logoff|");
    QTest::newRow("window shorter than the first stages: the latest at once")
        << qint64(120) << stages << QList<qint64> { 0, 60 } << QStringLiteral("warn 120 (skipped 2)|warn 60");
    QTest::newRow("a late look gives the latest warning only")
        << qint64(7200) << stages << QList<qint64> { 6950 } << QStringLiteral("warn 250 (skipped 2)");
    QTest::newRow("time passed while down: logoff, warnings skipped") << qint64(
        7200) << stages << QList<qint64> { 3700, 9000 } << QStringLiteral("warn 3500|logoff (skipped 3)");
    QTest::newRow("no warnings") << qint64(30) << QList<qint64>() << QList<qint64> { 29, 30 }
                                 << QStringLiteral("|logoff");
    QTest::newRow("stages given in any order, duplicates once")
        << qint64(600) << QList<qint64> { 60, 300, 60, 0 } << QList<qint64> { 300, 540, 600 }
        << QStringLiteral("warn 300|warn 60|logoff");
}

void TestServiceSchedule::stepsAtTheirTimes()
{
    QFETCH(qint64, in);
    QFETCH(QList<qint64>, warnings);
    QFETCH(QList<qint64>, looks);
    QFETCH(QString, expected);

    LogoffSchedule schedule;
    schedule.add(planIn(in, warnings));
    QStringList seen;
    for (const qint64 look : looks)
        seen.append(describe(schedule.advance(kStart.addSecs(look))));
    QCOMPARE(seen.join(QLatin1Char('|')), expected);
}

void TestServiceSchedule::survivesARestart()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("schedule.json"));
    {
        LogoffSchedule schedule(path);
        schedule.load();
        LogoffSchedule::Plan plan = planIn(600, { 300, 60 });
        plan.user = QStringLiteral("alice\n\"x");
        plan.message = QStringLiteral("Maintenance");
        plan.noNewLogins = true;
        QCOMPARE(schedule.add(plan), QStringLiteral("1"));
        QCOMPARE(describe(schedule.advance(kStart.addSecs(300))), QStringLiteral("warn 300"));
        QCOMPARE(schedule.add(planIn(900, {})), QStringLiteral("2"));
        QVERIFY(schedule.cancel(QStringLiteral("2")));
    }
    QCOMPARE(QFile(path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
        QFileDevice::Permissions());
    LogoffSchedule restarted(path);
    restarted.load();
    QCOMPARE(restarted.plans().size(), 1);
    const LogoffSchedule::Plan& kept = restarted.plans().first();
    QCOMPARE(kept.user, QStringLiteral("alice\n\"x"));
    QCOMPARE(kept.message, QStringLiteral("Maintenance"));
    QVERIFY(kept.noNewLogins);
    QCOMPARE(kept.at, kStart.addSecs(600));
    // The warning given before the restart is not given again; ids are not reused.
    QCOMPARE(describe(restarted.advance(kStart.addSecs(300))), QString());
    QCOMPARE(describe(restarted.advance(kStart.addSecs(540))), QStringLiteral("warn 60"));
    QCOMPARE(restarted.add(planIn(900, {})), QStringLiteral("3"));
}

// A file cut or damaged (a truncated copy, a disk error) is kept aside, the
// whole plans in it are kept, never a plan read half (its warnings_given
// lost would warn again), and no id it names is given again.
void TestServiceSchedule::unreadableFileKeptAside_data()
{
    QTest::addColumn<int>("cutAt"); // bytes kept of a file of three plans; -1: garbage
    QTest::addColumn<QStringList>("keptIds");

    // Found by the offset of the third plan's id in the file below.
    QTest::newRow("cut in the third plan") << -3 << QStringList { QStringLiteral("1"), QStringLiteral("2") };
    QTest::newRow("cut in the first plan") << -4 << QStringList();
    QTest::newRow("garbage") << -1 << QStringList();
}

void TestServiceSchedule::unreadableFileKeptAside()
{
    QFETCH(int, cutAt);
    QFETCH(QStringList, keptIds);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("schedule.json"));
    QByteArray whole;
    {
        LogoffSchedule schedule(path);
        for (int i = 0; i < 3; ++i)
            schedule.add(planIn(600 + i, { 300 }));
        // The first two plans' warnings given: a plan read half would lose that.
        schedule.advance(kStart.addSecs(301));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        whole = file.readAll();
    }
    QByteArray damaged = "\x01\x02 not json";
    if (cutAt == -3)
        damaged = whole.left(whole.indexOf("\"3\"") + 1);
    else if (cutAt == -4)
        damaged = whole.left(whole.indexOf("\"warnings_given\""));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(damaged);
    file.close();

    LogoffSchedule schedule(path);
    schedule.load();
    QStringList ids;
    for (const LogoffSchedule::Plan& plan : schedule.plans()) {
        ids.append(plan.id);
        QCOMPARE(plan.warningsGiven, 1);
    }
    QCOMPARE(ids, keptIds);
    const QStringList aside = QDir(dir.path()).entryList({ QStringLiteral("schedule.json.unreadable-*") });
    QCOMPARE(aside.size(), 1);
    QFile kept(dir.filePath(aside.first()));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), damaged);
    QVERIFY2(schedule.unreadableNote().contains(aside.first()), qPrintable(schedule.unreadableNote()));
    // The file now holds what was read, before any change too, and a new
    // plan takes a new id.
    LogoffSchedule reread(path);
    reread.load();
    QCOMPARE(reread.plans().size(), keptIds.size());
    QCOMPARE(schedule.add(planIn(900, {})), cutAt == -1 ? QStringLiteral("1") : QStringLiteral("4"));
    LogoffSchedule restarted(path);
    restarted.load();
    QCOMPARE(restarted.plans().size(), keptIds.size() + 1);
    QVERIFY(restarted.unreadableNote().isEmpty());
}

// A step that cannot be recorded (the folder refused here, as it is for
// root too; a full disk first tries the old file's own bytes) is not handed
// out, and comes again once it can be recorded: handed out unrecorded, a
// restart would repeat it.
void TestServiceSchedule::unrecordedStepIsHeld()
{
    QTemporaryDir dir;
    LogoffSchedule schedule(dir.filePath(QStringLiteral("schedule.json")));
    schedule.add(planIn(600, { 300 }));
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0770) == 0);
    QString error;
    QCOMPARE(describe(schedule.advance(kStart.addSecs(300), &error)), QString());
    QVERIFY2(!error.isEmpty(), "no reason given");
    QCOMPARE(schedule.plans().first().warningsGiven, 0);
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0700) == 0);
    QCOMPARE(describe(schedule.advance(kStart.addSecs(301), &error)), QStringLiteral("warn 299"));
}

void TestServiceSchedule::cancelledPlanSendsNothing()
{
    LogoffSchedule schedule;
    const QString id = schedule.add(planIn(120, { 60 }));
    QCOMPARE(describe(schedule.advance(kStart.addSecs(60))), QStringLiteral("warn 60"));
    const std::optional<LogoffSchedule::Plan> cancelled = schedule.cancel(id);
    QVERIFY(cancelled);
    QCOMPARE(cancelled->warningsGiven, 1); // the service tells those it warned
    QVERIFY(!schedule.cancel(id));
    QCOMPARE(describe(schedule.advance(kStart.addSecs(600))), QString());
    QVERIFY(!schedule.nextDue());
}

void TestServiceSchedule::loginsKeptOutFromTheFirstWarning()
{
    LogoffSchedule schedule;
    LogoffSchedule::Plan plan = planIn(600, { 300, 60 });
    plan.noNewLogins = true;
    schedule.add(plan);
    schedule.add(planIn(100, { 50 })); // does not keep anyone out
    QCOMPARE(schedule.nextDue(), kStart.addSecs(50));
    QVERIFY(!schedule.keepsLoginsOut(kStart.addSecs(299)));
    QVERIFY(schedule.keepsLoginsOut(kStart.addSecs(300)));
    schedule.advance(kStart.addSecs(600));
    QVERIFY(!schedule.keepsLoginsOut(kStart.addSecs(600))); // done
}

void TestServiceSchedule::sessionStartingMidWindowIsWarned()
{
    LogoffSchedule schedule;
    LogoffSchedule::Plan forAlice = planIn(600, { 300 });
    forAlice.user = QStringLiteral("alice");
    schedule.add(forAlice);
    schedule.add(planIn(900, { 600 }));
    QCOMPARE(schedule.warningsInForce(QStringLiteral("alice"), kStart.addSecs(100)).size(), 0);
    schedule.advance(kStart.addSecs(300));
    QCOMPARE(describe(schedule.warningsInForce(QStringLiteral("alice"), kStart.addSecs(400))),
        QStringLiteral("warn 200, warn 500"));
    QCOMPARE(describe(schedule.warningsInForce(QStringLiteral("bob"), kStart.addSecs(400))),
        QStringLiteral("warn 500"));
}

void TestServiceSchedule::atTheNextClockTime_data()
{
    QTest::addColumn<QTime>("asked");
    QTest::addColumn<QDateTime>("at"); // local time; the clock reads 2026-12-15 22:30
    const QDate today(2026, 12, 15);
    QTest::newRow("later today") << QTime(23, 0) << QDateTime(today, QTime(23, 0));
    QTest::newRow("earlier: tomorrow") << QTime(2, 0) << QDateTime(today.addDays(1), QTime(2, 0));
    QTest::newRow("this minute: tomorrow") << QTime(22, 30) << QDateTime(today.addDays(1), QTime(22, 30));
    QTest::newRow("next minute") << QTime(22, 31) << QDateTime(today, QTime(22, 31));
}

// logoff --at HH:MM: the next time the host's clock shows it.
void TestServiceSchedule::atTheNextClockTime()
{
    QFETCH(QTime, asked);
    QFETCH(QDateTime, at);
    const QDateTime now(QDate(2026, 12, 15), QTime(22, 30, 10), Qt::LocalTime);
    const QDateTime planned = LogoffSchedule::nextClockTime(now, asked.hour(), asked.minute());
    QCOMPARE(planned.timeSpec(), Qt::UTC);
    QCOMPARE(planned.toLocalTime(), at);
}

// On the day the clocks go forward, 02:30 does not exist in Berlin: --at
// 02:30 asked at 01:00 that day is 02:30 of the next day, never 03:30 or
// an hour-long window's end moved.
void TestServiceSchedule::springForwardDayMeansTheNextDay()
{
    const QByteArray before = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    ::tzset();
    const QDateTime now(QDate(2027, 3, 28), QTime(1, 0), Qt::LocalTime);
    const QDateTime planned = LogoffSchedule::nextClockTime(now, 2, 30);
    const QDateTime expected = QDateTime(QDate(2027, 3, 29), QTime(2, 30), Qt::LocalTime).toUTC();
    if (before.isEmpty())
        qunsetenv("TZ");
    else
        qputenv("TZ", before);
    ::tzset();
    QCOMPARE(planned, expected);
}

void TestServiceSchedule::inWholeSeconds_data()
{
    QTest::addColumn<QString>("now");
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("at");
    QTest::newRow("on a second") << "2026-12-15T01:00:00.000Z" << qint64(600) << "2026-12-15T01:10:00.000Z";
    // Never before it is due: the part of a second goes up.
    QTest::newRow("just after a second")
        << "2026-12-15T01:00:00.001Z" << qint64(600) << "2026-12-15T01:10:01.000Z";
    QTest::newRow("just before a second")
        << "2026-12-15T01:00:00.999Z" << qint64(0) << "2026-12-15T01:00:01.000Z";
}

// logoff --in: the time kept is a whole second, as the file and the listing show it.
void TestServiceSchedule::inWholeSeconds()
{
    QFETCH(QString, now);
    QFETCH(qint64, seconds);
    QFETCH(QString, at);
    const QDateTime planned
        = LogoffSchedule::inSeconds(QDateTime::fromString(now, Qt::ISODateWithMs), seconds);
    QCOMPARE(planned.toUTC().toString(Qt::ISODateWithMs), at);
}

void TestServiceSchedule::stagesOfANewPlan_data()
{
    QTest::addColumn<QList<qint64>>("asked");
    QTest::addColumn<qint64>("left"); // seconds until the logoff
    QTest::addColumn<QList<qint64>>("kept");
    QTest::addColumn<QList<qint64>>("dropped");
    QTest::addColumn<bool>("shutdown"); // the machine's: a warning now once any stage is gone by
    using L = QList<qint64>;
    QTest::newRow("all ahead") << L { 600, 60 } << qint64(900) << L { 600, 60 } << L {} << false;
    QTest::newRow("one gone by") << L { 600, 60 } << qint64(300) << L { 60 } << L { 600 } << false;
    QTest::newRow("one due now is kept") << L { 300, 60 } << qint64(300) << L { 300, 60 } << L {} << false;
    QTest::newRow("all gone by: one warning now")
        << L { 60, 600 } << qint64(30) << L { 30 } << L { 600, 60 } << false;
    QTest::newRow("all gone by at the time itself") << L { 60 } << qint64(0) << L {} << L { 60 } << false;
    QTest::newRow("no stages asked") << L {} << qint64(30) << L {} << L {} << false;
    QTest::newRow("shutdown: one gone by, a warning now")
        << L { 600, 60 } << qint64(300) << L { 300, 60 } << L { 600 } << true;
    QTest::newRow("shutdown: all ahead") << L { 600, 60 } << qint64(900) << L { 600, 60 } << L {} << true;
    QTest::newRow("shutdown: at the time itself") << L { 60 } << qint64(0) << L {} << L { 60 } << true;
}

// A plan's stages whose time has gone by when it is made are dropped and reported, longest first.
void TestServiceSchedule::stagesOfANewPlan()
{
    QFETCH(QList<qint64>, asked);
    QFETCH(qint64, left);
    QFETCH(QList<qint64>, kept);
    QFETCH(QList<qint64>, dropped);
    QFETCH(bool, shutdown);
    QList<qint64> past { 1 }; // overwritten
    QCOMPARE(LogoffSchedule::stagesFrom(asked, kStart, kStart.addSecs(left), &past, shutdown), kept);
    QCOMPARE(past, dropped);
}

QTEST_GUILESS_MAIN(TestServiceSchedule)
#include "tst_rules_schedule.moc"
