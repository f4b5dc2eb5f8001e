// The service's metrics without a service: the exposition text built from the
// counters and gauges, and the file the node exporter reads, which must never
// be seen half-written.
#include "log/Logger.h"
#include "records/MetricsFile.h"
#include "records/ServiceMetrics.h"
#include "utils/Clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <sys/stat.h>
#include <thread>

using agent::linux_platform::MetricsFile;
using agent::linux_platform::ServiceMetrics;
using Gauges = ServiceMetrics::Gauges;

// Registers Gauges with Qt's meta-type system, so that it can travel in a QVariant. The gauges
// column of exposition_data and the matching QFETCH need this, and it must stand at global scope,
// outside the unnamed namespace below.
Q_DECLARE_METATYPE(Gauges)

namespace {

// Plays one event on the counters: "backstop_max", "admin 3", "message 4 3",
// "extension user granted", "refused login".
void play(ServiceMetrics& metrics, const QString& event)
{
    using M = ServiceMetrics;
    // The event's arguments are positional. words.value gives an empty string for a missing word,
    // which toInt turns into 0, while words.at requires the word to be there. An extension event
    // therefore needs all three of its words and a refused one both of its words.
    const QStringList words = event.split(QLatin1Char(' '));
    const QString& what = words.first();
    // Only the admin and message events use n. For the others the second word is missing or is no
    // number, and n is simply 0.
    const int n = words.value(1).toInt();
    if (what == QLatin1String("backstop_max"))
        metrics.countForcedEnds(M::ForcedEnd::BackstopMax);
    else if (what == QLatin1String("backstop_idle"))
        metrics.countForcedEnds(M::ForcedEnd::BackstopIdle);
    else if (what == QLatin1String("backstop_locked"))
        metrics.countForcedEnds(M::ForcedEnd::BackstopLocked);
    else if (what == QLatin1String("admin"))
        metrics.countForcedEnds(M::ForcedEnd::Admin, n);
    else if (what == QLatin1String("message")) {
        // One message event moves two counters: "message 4 3" adds 4 to the sent ones and 3 to the
        // delivered ones. Acknowledged is not touched here, so the rows expect it to stay 0.
        metrics.countMessages(M::Message::Sent, n);
        metrics.countMessages(M::Message::Delivered, words.value(2).toInt());
    } else if (what == QLatin1String("extension"))
        metrics.countExtension(
            words.at(1) == QLatin1String("user") ? M::ExtensionBy::User : M::ExtensionBy::Admin,
            words.at(2) == QLatin1String("granted"));
    else if (what == QLatin1String("refused"))
        metrics.countRefusal(words.at(1) == QLatin1String("control") ? M::Refusal::Control
                : words.at(1) == QLatin1String("login")              ? M::Refusal::Login
                                                                     : M::Refusal::Connection);
    else
        QFAIL(qPrintable(QStringLiteral("unknown event ") + event));
}

// A clock that stands still. Wall time and monotonic time are set separately, so a test can pick
// both readings of one instant and expect an exact result.
class FixedClock : public agent::Clock
{
public:
    QDateTime now;
    // In milliseconds, as the name of the getter says, whereas the moments handed to unixSecondsOf
    // are in microseconds.
    qint64 monotonic = 0;
    QDateTime currentDateTime() const override { return now; }
    qint64 monotonicMSecs() const override { return monotonic; }
};

// A content whose size changes with n, marked at both ends, so that any
// mixture of two writes or a cut one shows.
QByteArray numbered(int n)
{
    // The same number goes into the first and the last line, and the number of x between them
    // follows from it: n = 1 gives 37, n = 540 gives 19980, and n = 541 gives 20017 % 20000 = 17.
    // The content thus both grows and shrinks from one write to the next, so the tail of a longer
    // old content would show behind a shorter new one.
    const QByteArray mark = QByteArray::number(n);
    return "# start " + mark + '\n' + QByteArray((n * 37) % 20000, 'x') + "\n# end " + mark + '\n';
}

// Tells whether content is exactly what numbered makes for some n. The marks are compared first,
// which finds a start and an end from different writes; then the content is built anew from the
// captured number, which also finds a wrong count of x between matching marks.
bool isWhole(const QByteArray& content)
{
    // Static, so that the pattern is compiled once and not for every read of the fast loop in
    // neverSeenHalfWritten.
    static const QRegularExpression shape(QStringLiteral("^# start (\\d+)\\n(x*)\\n# end (\\d+)\\n$"));
    const QRegularExpressionMatch match = shape.match(QString::fromLatin1(content));
    return match.hasMatch() && match.captured(1) == match.captured(3)
        && content == numbered(match.captured(1).toInt());
}

} // namespace

// The tests fall into two groups. The first three look at ServiceMetrics alone, its text and its
// conversion of time. The others give MetricsFile a small render function in place of the real
// metrics and watch when it writes, what is in the file and what it leaves in the folder.
class TestServiceMetrics : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest pairs this with exposition by its name and runs exposition once for each row. The
    // slots run in the order in which they are declared.
    void exposition_data();
    void exposition();
    void textIsWellFormed();
    void nextForcedEndInUnixTime();
    void burstOfChangesWritesOnce();
    void changesThatKeepComingAreWritten();
    void writesAtEveryInterval();
    void failureWarnsOnceThenRecovers();
    void neverSeenHalfWritten();
};

void TestServiceMetrics::exposition_data()
{
    // The column names and types must agree with the QFETCH lines in exposition. Expected entries
    // are compared with whole lines, absent ones are searched for anywhere in the text.
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<Gauges>("gauges");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QStringList>("absent");

    // Every counter is listed with 0 before its first event, so a series does not spring up only
    // when something happens. The moment of the next forced end has no such neutral value: with
    // default gauges its name must not occur at all.
    QTest::newRow("fresh service, no session")
        << QStringList() << Gauges()
        << QStringList { QStringLiteral("velmora_agent_sessions{state=\"agent\"} 0"),
               QStringLiteral("velmora_agent_sessions{state=\"no_agent\"} 0"),
               QStringLiteral("velmora_agent_forced_ends_total{reason=\"backstop_max\"} 0"),
               QStringLiteral("velmora_agent_forced_ends_total{reason=\"backstop_idle\"} 0"),
               QStringLiteral("velmora_agent_forced_ends_total{reason=\"admin\"} 0"),
               QStringLiteral("velmora_agent_forced_ends_total{reason=\"schedule\"} 0"),
               QStringLiteral("velmora_agent_messages_total{state=\"sent\"} 0"),
               QStringLiteral("velmora_agent_messages_total{state=\"delivered\"} 0"),
               QStringLiteral("velmora_agent_messages_total{state=\"acknowledged\"} 0"),
               QStringLiteral("velmora_agent_extensions_total{by=\"user\",result=\"granted\"} 0"),
               QStringLiteral("velmora_agent_extensions_total{by=\"user\",result=\"refused\"} 0"),
               QStringLiteral("velmora_agent_extensions_total{by=\"admin\",result=\"granted\"} 0"),
               QStringLiteral("velmora_agent_extensions_total{by=\"admin\",result=\"refused\"} 0"),
               QStringLiteral("velmora_agent_refused_total{what=\"control\"} 0"),
               QStringLiteral("velmora_agent_refused_total{what=\"login\"} 0"),
               QStringLiteral("velmora_agent_refused_total{what=\"connection\"} 0"),
               QStringLiteral("velmora_agent_start_time_seconds 1765000000"),
               QStringLiteral("velmora_agent_build_info{version=\"1.2.3\"} 1") }
        << QStringList { QStringLiteral("velmora_agent_next_forced_end_seconds") };

    // Repeated events add up: messages 4 + 2 = 6 sent and 3 + 2 = 5 delivered, admin 3 + 0 = 3.
    // Gauges are passed through as they are. Here active 3, idle 1 and locked 1 make up the 5
    // sessions with an agent, and the 2 without one are counted apart.
    QTest::newRow("events add up, gauges as given")
        << QStringList { QStringLiteral("backstop_max"), QStringLiteral("backstop_max"),
               QStringLiteral("backstop_idle"), QStringLiteral("backstop_locked"), QStringLiteral("admin 3"),
               QStringLiteral("admin 0"), QStringLiteral("message 4 3"), QStringLiteral("message 2 2"),
               QStringLiteral("extension user granted"), QStringLiteral("extension admin refused"),
               QStringLiteral("refused control"), QStringLiteral("refused login"),
               QStringLiteral("refused login"), QStringLiteral("refused connection") }
        << Gauges { 5, 2, 1765003600, 3, 3, 1, 1 }
        << QStringList { QStringLiteral("velmora_agent_sessions{state=\"agent\"} 5"),
               QStringLiteral("velmora_agent_sessions{state=\"active\"} 3"),
               QStringLiteral("velmora_agent_sessions{state=\"idle\"} 1"),
               QStringLiteral("velmora_agent_sessions{state=\"locked\"} 1"),
               QStringLiteral("velmora_agent_sessions_held 3"),
               QStringLiteral("velmora_agent_sessions{state=\"no_agent\"} 2"),
               QStringLiteral("velmora_agent_forced_ends_total{reason=\"backstop_max\"} 2"),
               QStringLiteral("velmora_agent_forced_ends_total{reason=\"backstop_idle\"} 1"),
               QStringLiteral("velmora_agent_forced_ends_total{reason=\"backstop_locked\"} 1"),
               QStringLiteral("velmora_agent_forced_ends_total{reason=\"admin\"} 3"),
               QStringLiteral("velmora_agent_forced_ends_total{reason=\"schedule\"} 0"),
               QStringLiteral("velmora_agent_messages_total{state=\"sent\"} 6"),
               QStringLiteral("velmora_agent_messages_total{state=\"delivered\"} 5"),
               QStringLiteral("velmora_agent_messages_total{state=\"acknowledged\"} 0"),
               QStringLiteral("velmora_agent_extensions_total{by=\"user\",result=\"granted\"} 1"),
               QStringLiteral("velmora_agent_extensions_total{by=\"user\",result=\"refused\"} 0"),
               QStringLiteral("velmora_agent_extensions_total{by=\"admin\",result=\"refused\"} 1"),
               QStringLiteral("velmora_agent_refused_total{what=\"control\"} 1"),
               QStringLiteral("velmora_agent_refused_total{what=\"login\"} 2"),
               QStringLiteral("velmora_agent_refused_total{what=\"connection\"} 1"),
               QStringLiteral("velmora_agent_next_forced_end_seconds 1765003600") }
        << QStringList();
}

// Each series appears with its labels and value; the soonest end only when
// there is one.
void TestServiceMetrics::exposition()
{
    QFETCH(QStringList, events);
    QFETCH(Gauges, gauges);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, absent);

    // The version and the start time are given by the test, so the build info and start time lines
    // can be compared literally.
    ServiceMetrics metrics(QStringLiteral("1.2.3"), 1765000000);
    for (const QString& event : events)
        play(metrics, event);
    const QString text = QString::fromUtf8(metrics.exposition(gauges));
    // Whole lines are compared, because a search in the text would accept "... 10" where "... 1"
    // is expected.
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& line : expected)
        QVERIFY2(lines.contains(line), qPrintable(line + QStringLiteral(" missing from\n") + text));
    // The search covers the entire text, so a family without a sample may not leave its HELP or
    // TYPE line behind either.
    for (const QString& name : absent)
        QVERIFY2(!text.contains(name), qPrintable(name + QStringLiteral(" in\n") + text));
}

// What Prometheus' parser needs: every sample after its family's HELP and
// TYPE, each family once, text ending with a newline, a version that cannot
// break out of its label.
void TestServiceMetrics::textIsWellFormed()
{
    // The version holds the three characters that need escaping in a label value: the double
    // quote, the backslash and the newline.
    ServiceMetrics metrics(QStringLiteral("1.0 \"beta\"\\\nx"), 1);
    // The third gauge, the next forced end, is set to 2 so that its family is in the text too; the
    // count of families at the end relies on it.
    const QString text = QString::fromUtf8(metrics.exposition(Gauges { 1, 1, 2, 0, 1, 0, 0 }));
    QVERIFY(text.endsWith(QLatin1Char('\n')));
    // In the text itself each quote becomes backslash quote, the backslash becomes two, and the
    // newline becomes a backslash and the letter n. A raw newline would cut the sample into two
    // lines, neither of which matches the pattern below.
    QVERIFY2(
        text.contains(QLatin1String("velmora_agent_build_info{version=\"1.0 \\\"beta\\\"\\\\\\nx\"} 1\n")),
        qPrintable(text));
    // A sample is a name, optional labels and a whole number. Only the first label's value may
    // contain escapes, which is enough for the version; a name with a digit or a value with a
    // decimal point would need a wider pattern.
    static const QRegularExpression sample(
        QStringLiteral("^([a-z_]+)(\\{[a-z_]+=\"(?:[^\"\\\\]|\\\\.)*\"(,[a-z_]+=\"[^\"]*\")*\\})? -?\\d+$"));
    // The families whose TYPE line has been seen; family is the one named by the latest HELP line.
    // Together they hold the loop's state, as every line is judged by the ones before it.
    QStringList typed;
    QString family;
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.startsWith(QLatin1String("# HELP "))) {
            // Split at spaces, the line reads "#", "HELP", name, so the name is field 2.
            family = line.section(QLatin1Char(' '), 2, 2);
            // A family already in the list would mean that its samples are split into two blocks
            // or that it is written twice.
            QVERIFY2(!typed.contains(family), qPrintable(family));
            continue;
        }
        if (line.startsWith(QLatin1String("# TYPE "))) {
            QCOMPARE(line.section(QLatin1Char(' '), 2, 2), family);
            typed << family;
            continue;
        }
        const QRegularExpressionMatch match = sample.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        // A sample must carry the exact name of the family last opened, so samples of different
        // families cannot be interleaved.
        QCOMPARE(match.captured(1), family);
        QVERIFY(typed.contains(family));
    }
    // The families are sessions, sessions held, forced ends, messages, extensions, refusals, next
    // forced end, start time and build info. A new family changes this number.
    QCOMPARE(typed.size(), 9);
}

// The backstop's moment is kept on the monotonic clock; the file says it in
// Unix time, read against the wall clock of the same instant.
void TestServiceMetrics::nextForcedEndInUnixTime()
{
    FixedClock clock;
    clock.now = QDateTime::fromSecsSinceEpoch(1765000000, Qt::UTC);
    clock.monotonic = 5000;
    // From here on the code under test reads this local object through the shared instance.
    agent::Clock::setInstance(&clock);
    // The monotonic clock stands at 5000 ms, which is 5,000,000 us. So 65,000,000 us lies 60 s
    // ahead and gives 1765000060, while 2,000,000 us lies 3 s back and gives 1764999997.
    const qint64 end = ServiceMetrics::unixSecondsOf(65000000); // 60 s from now
    const qint64 past = ServiceMetrics::unixSecondsOf(2000000); // 3 s ago
    // The clock is taken out before the comparisons, because a failing QCOMPARE returns at once
    // and would leave the shared pointer on an object that is gone.
    agent::Clock::setInstance(nullptr);
    QCOMPARE(end, qint64(1765000060));
    QCOMPARE(past, qint64(1764999997));
}

// Many changes in one go lead to a single further write, made once the coalescing window is over.
void TestServiceMetrics::burstOfChangesWritesOnce()
{
    QTemporaryDir dir;
    int renders = 0;
    // The regular interval of 60000 ms is too long to play a part here, so a second write can come
    // only from the changes and their window of 100 ms. Each rendering raises the number in the
    // content, which shows later how often it was rendered.
    MetricsFile file(
        dir.filePath(QStringLiteral("agent.prom")), [&] { return numbered(++renders); },
        MetricsFile::Options { 60000, 100, {} });
    file.start();
    // The first write happens inside start itself; no event loop has run yet.
    QCOMPARE(file.writes(), 1);
    for (int i = 0; i < 200; ++i)
        file.changed();
    QTRY_COMPARE(file.writes(), 2);
    // Three more windows pass, time enough for a surplus write to show up.
    QTest::qWait(300);
    QCOMPARE(file.writes(), 2);
    // The number 2 in the content proves that the 200 changes were rendered once, not once each.
    // The mode is then checked with Qt's permission flags, which are hexadecimal: 0x0644 is read
    // and write for the user, read for group and others, and the mask drops Qt's separate owner
    // bits.
    QFile written(file.path());
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), numbered(2));
    // The collector runs as another user; nothing else is left in the folder.
    QCOMPARE(QFileInfo(file.path()).permissions() & 0x0777, QFileDevice::Permissions(0x0644));
    // Hidden files are listed too, since a temporary file may have a name that starts with a dot.
    QCOMPARE(
        QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("agent.prom") });
}

// Changes that keep coming (one every 20 ms for 500 ms) are not held back
// until they stop: each is in a file written within about 100 ms of its
// coalescing window's end.
void TestServiceMetrics::changesThatKeepComingAreWritten()
{
    constexpr int kCoalesceMs = 100;
    QTemporaryDir dir;
    QElapsedTimer clock;
    clock.start();
    // Filled by the render function, so these are the moments at which the content was taken. A
    // change made before such a moment is in that write.
    QList<qint64> writesAt;
    MetricsFile file(
        dir.filePath(QStringLiteral("agent.prom")),
        [&] {
            writesAt << clock.elapsed();
            return numbered(writesAt.size());
        },
        MetricsFile::Options { 60000, kCoalesceMs, {} });
    QList<qint64> changesAt;
    QTimer changes;
    changes.setTimerType(Qt::PreciseTimer);
    changes.setInterval(20);
    connect(&changes, &QTimer::timeout, [&] {
        // The time is noted before changed is called, so even a write made at once would not seem
        // older than its change.
        changesAt << clock.elapsed();
        file.changed();
        if (changesAt.last() - changesAt.first() >= 500)
            changes.stop();
    });
    changes.start();
    // Waits for a write at or after the last change. The test for an empty list comes first
    // because last may not be called on one.
    QTRY_VERIFY(!changes.isActive() && !writesAt.isEmpty() && writesAt.last() >= changesAt.last());
    for (const qint64 change : changesAt) {
        // Both lists are in ascending order, so the first write not older than the change is the
        // one that carried it.
        const auto written
            = std::find_if(writesAt.cbegin(), writesAt.cend(), [change](qint64 at) { return at >= change; });
        QVERIFY(written != writesAt.cend());
        // The limit is the window plus 100 ms of slack. If every change restarted the window, a
        // change at 20 ms would have to wait until the changes end at about 520 ms and the window
        // at about 620 ms, 600 ms late and far over the 200 ms allowed.
        QVERIFY2(*written - change <= kCoalesceMs + 100,
            qPrintable(QStringLiteral("a change at %1 ms written at %2 ms").arg(change).arg(*written)));
    }
}

// Without a change the file is written again at every interval, so that its
// age tells whether the service still runs.
void TestServiceMetrics::writesAtEveryInterval()
{
    QTemporaryDir dir;
    MetricsFile file(
        dir.filePath(QStringLiteral("agent.prom")), [] { return numbered(1); },
        MetricsFile::Options { 50, 100, {} });
    file.start();
    // The write made by start and three intervals of 50 ms make four. The comparison is not for
    // equality, because more writes may happen before the check runs again.
    QTRY_VERIFY(file.writes() >= 4);
}

// The target folder does not exist at first, so writing fails over and over until the test creates
// it. Only the first failure and the first success after it may be logged.
void TestServiceMetrics::failureWarnsOnceThenRecovers()
{
    QTemporaryDir dir;
    // The log lies beside the missing folder, not in it, so it can be written while the metrics
    // cannot.
    const QString log = dir.filePath(QStringLiteral("log"));
    QVERIFY(agent::logger.setFile(log));
    const QString folder = dir.filePath(QStringLiteral("textfile"));
    MetricsFile file(
        folder + QStringLiteral("/agent.prom"), [] { return numbered(7); },
        MetricsFile::Options { 50, 10, {} });
    file.start();
    // About six intervals of 50 ms pass, so there are several failures that could each have logged
    // a warning. The count of writes stays 0, as it counts successes only.
    QTest::qWait(300);
    QCOMPARE(file.writes(), 0);
    QVERIFY(QDir().mkpath(folder));
    // Nothing is called to start again: the next regular interval finds the folder and writes.
    QTRY_VERIFY(file.writes() >= 1);
    agent::logger.setFile(QString());

    QFile lines(log);
    QVERIFY(lines.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(lines.readAll());
    QCOMPARE(text.count(QLatin1String("Metrics not written")), 1);
    QVERIFY2(
        text.contains(QLatin1String("Metrics not written, trying again quietly: cannot write ") + folder),
        qPrintable(text));
    QCOMPARE(text.count(QLatin1String("Metrics written again to ")), 1);
    QCOMPARE(
        QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("agent.prom") });
}

// A reader in another thread reads the file as fast as it can while it is
// rewritten 1,000 times with contents of changing size: every read is one
// whole write.
void TestServiceMetrics::neverSeenHalfWritten()
{
    // No start and no timers here: write is called directly, and its result tells whether the
    // write succeeded.
    QTemporaryDir dir;
    int n = 0;
    MetricsFile file(dir.filePath(QStringLiteral("agent.prom")), [&] { return numbered(n); });
    // The file must exist before the reader starts. After that a failed open can only mean that a
    // rewrite left a gap, and it is recorded as broken.
    QVERIFY(file.write());

    std::atomic<bool> done { false };
    std::atomic<int> reads { 0 };
    // A plain list without a lock: the reader thread alone touches it until join, and this thread
    // looks at it only afterwards.
    QList<QByteArray> broken;
    std::thread reader([&] {
        while (!done.load()) {
            QFile in(file.path());
            if (!in.open(QIODevice::ReadOnly)) {
                broken << QByteArrayLiteral("(missing)");
                continue;
            }
            const QByteArray content = in.readAll();
            if (!isWhole(content))
                broken << content.left(80);
            ++reads;
        }
    });
    // The loop counts with the very n that the render function captured, so each write has its own
    // content. The reader never uses n.
    for (n = 1; n <= 1000; ++n)
        QVERIFY(file.write());
    // Must come before join, which would otherwise wait for a loop that does not end.
    done = true;
    reader.join();
    QVERIFY2(broken.isEmpty(),
        qPrintable(QStringLiteral("%1 of %2 reads not a whole write, the first: \"%3\"")
                       .arg(broken.size())
                       .arg(reads.load() + broken.size())
                       .arg(QString::fromLatin1(broken.value(0)))));
    // Without a single read an empty list of broken ones would prove nothing.
    QVERIFY(reads.load() > 0);
    qInfo("%d reads during 1000 writes", reads.load());
}

// Provides a main with a QCoreApplication, whose event loop the timers need, and without a
// display. The moc file is included below because the class with Q_OBJECT is defined in this
// source file.
QTEST_GUILESS_MAIN(TestServiceMetrics)
#include "tst_rules_metrics.moc"
