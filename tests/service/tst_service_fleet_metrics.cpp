// The fleet's view of a host: the real service writes METRICS_FILE into the
// folder of the real node exporter's textfile collector, and what Prometheus
// would scrape from the exporter shows a scenario played against the service
// and the fake logind: sessions that connect, a refused connection and login,
// a message, an agent that goes away and the backstop ending its session, an
// admin's logoff, then a reload (counters kept) and a restart (counters from
// 0). promtool checks the file and the packaged alert rules.
#include "FakeLogindProcess.h"
#include "SessionClient.h"
#include "TestConfig.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>

using namespace service_test;

namespace {

const QString kExporter = QStringLiteral("/usr/bin/prometheus-node-exporter");
const QString kPromtool = QStringLiteral("/usr/bin/promtool");
constexpr uint kAliceUid = 4242;
constexpr uint kBobUid = 4243;
// alice's maximum session; the backstop's grace is 2 s.
constexpr int kMaxSession = 15;

QString run(const QString& program, const QStringList& arguments, int* status = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    process.waitForFinished(20000);
    if (status)
        *status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAll());
}

// The node exporter with the textfile collector alone, on a free loopback port.
class NodeExporter
{
public:
    explicit NodeExporter(const QString& textfileFolder)
    {
        m_port = run(QStringLiteral("/usr/bin/python3"),
            { QStringLiteral("-c"),
                QStringLiteral("import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); "
                               "print(s.getsockname()[1])") })
                     .trimmed();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(textfileFolder + QStringLiteral("/../exporter.log"));
        m_process.start(kExporter,
            { QStringLiteral("--web.listen-address=127.0.0.1:") + m_port,
                QStringLiteral("--collector.disable-defaults"), QStringLiteral("--collector.textfile"),
                QStringLiteral("--collector.textfile.directory=") + textfileFolder });
    }
    ~NodeExporter()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

    // The body of GET /metrics; empty when the exporter did not answer.
    QString scrape() const
    {
        int status = -1;
        const QString body = run(QStringLiteral("/usr/bin/python3"),
            { QStringLiteral("-c"),
                QStringLiteral("import sys, urllib.request; "
                               "sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read()"
                               ".decode())"),
                QStringLiteral("http://127.0.0.1:%1/metrics").arg(m_port) },
            &status);
        return status == 0 ? body : QString();
    }

private:
    QString m_port;
    QProcess m_process;
};

// The samples of our series and of the textfile collector, "name{labels}" → value.
QHash<QString, double> samples(const QString& scrape)
{
    QHash<QString, double> out;
    for (const QString& line : scrape.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!line.startsWith(QLatin1String("velmora_agent_"))
            && !line.startsWith(QLatin1String("node_textfile")))
            continue;
        const int space = line.lastIndexOf(QLatin1Char(' '));
        out.insert(line.left(space), line.mid(space + 1).toDouble());
    }
    return out;
}

// Our lines of a scrape, for the test's log.
QString ourLines(const QString& scrape)
{
    QStringList lines;
    for (const QString& line : scrape.split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("velmora_agent_")) || line.contains(QLatin1String("node_textfile")))
            lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

// What differs from the expected samples and absent series, one line each;
// empty when nothing does.
QString differences(const QString& scrape, const QHash<QString, double>& expected, const QStringList& absent)
{
    QStringList out;
    const QHash<QString, double> now = samples(scrape);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (!now.contains(it.key()) || now.value(it.key()) != it.value())
            out << QStringLiteral("%1: %2, expected %3")
                       .arg(it.key(),
                           now.contains(it.key()) ? QString::number(now.value(it.key()), 'f', 0)
                                                  : QStringLiteral("absent"))
                       .arg(it.value(), 0, 'f', 0);
    }
    for (const QString& name : absent) {
        for (auto it = now.cbegin(); it != now.cend(); ++it) {
            if (it.key().startsWith(name))
                out << it.key() + QStringLiteral(": present");
        }
    }
    return out.join(QLatin1Char('\n'));
}

// Scrapes until every expected sample has its value and every absent series
// is gone; *why says what still differed.
bool scrapeUntil(const NodeExporter& exporter, const QHash<QString, double>& expected,
    const QStringList& absent, QString* scrape, QString* why, int timeoutMs = 20000)
{
    return QTest::qWaitFor(
        [&] {
            *scrape = exporter.scrape();
            *why = scrape->isEmpty() ? QStringLiteral("the exporter did not answer")
                                     : differences(*scrape, expected, absent);
            return why->isEmpty();
        },
        timeoutMs);
}

QString eventsFile(const TestConfig& config, const QString& name)
{
    return config.dir() + QLatin1Char('/') + name + QStringLiteral(".events");
}

} // namespace

class TestServiceFleetMetrics : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void scrapeShowsTheScenario();
    void alertRulesPassPromtool();
};

void TestServiceFleetMetrics::initTestCase()
{
    QVERIFY2(QFileInfo(kExporter).isExecutable() && QFileInfo(kPromtool).isExecutable(),
        "needs prometheus-node-exporter and prometheus (promtool): scripts/install-deps.sh");
}

void TestServiceFleetMetrics::scrapeShowsTheScenario()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"))
        QSKIP("needs the test desktop's private system bus (scripts/test-desktop.sh)");
    const bool root = runningAsRoot();
    QTemporaryDir textfile;
    const QString folder = textfile.filePath(QStringLiteral("textfile"));
    QVERIFY(QDir().mkpath(folder));
    const QString metricsFile = folder + QStringLiteral("/velmora-agent.prom");
    TestConfig config(
        { QStringLiteral("SESSION_BACKSTOP_GRACE = 2"), QStringLiteral("METRICS_FILE = ") + metricsFile,
            QStringLiteral("[user:alice]"), QStringLiteral("SESSION_MAX_TIME = %1").arg(kMaxSession) });
    openToOtherUsers(config);
    FakeLogindProcess logind({ QStringLiteral("--no-default-sessions") });
    QVERIFY(logind.ready());
    // alice's desktop holds the test's children, the sessions below; bob's has no agent and no maximum.
    const qint64 aliceStart = QDateTime::currentSecsSinceEpoch() - 2;
    QVERIFY(logind.addSession(QStringLiteral("7"), kAliceUid, QStringLiteral("alice"), QStringLiteral("user"),
        QStringLiteral("x11"), 2));
    QVERIFY(logind.bindPid(QCoreApplication::applicationPid(), QStringLiteral("7")));
    QVERIFY(logind.addSession(QStringLiteral("8"), kBobUid, QStringLiteral("bob"), QStringLiteral("user"),
        QStringLiteral("wayland"), 100));
    NodeExporter exporter(folder);
    auto daemon = std::make_unique<Daemon>(config);
    const qint64 started = QDateTime::currentSecsSinceEpoch();
    QVERIFY2(daemon->start({ QStringLiteral("--max-sessions-per-uid=2") }), qPrintable(daemon->log()));

    auto first
        = std::make_unique<SessionClient>(daemon->ipcSocket(), eventsFile(config, QStringLiteral("first")));
    SessionClient second(daemon->ipcSocket(), eventsFile(config, QStringLiteral("second")));
    QVERIFY(first->waitReady());
    QVERIFY(second.waitReady());
    first->command(QStringLiteral("login alice"));
    second.command(QStringLiteral("login alice"));
    SessionClient third(daemon->ipcSocket(), eventsFile(config, QStringLiteral("third")));
    QVERIFY(third.waitClosed()); // the uid's third connection
    const CtlResult message = runCtl({ QStringLiteral("message"), QStringLiteral("Maintenance at 18:00") });
    QCOMPARE(message.status, 0);
    std::unique_ptr<SessionClient> impostor;
    if (root) {
        SessionClient::Options nobody;
        nobody.asNobody = true;
        impostor = std::make_unique<SessionClient>(
            daemon->ipcSocket(), eventsFile(config, QStringLiteral("impostor")), nobody);
        QVERIFY(impostor->waitReady());
        impostor->command(QStringLiteral("login alice"));
    }

    QHash<QString, double> expected {
        { QStringLiteral("velmora_agent_sessions{state=\"agent\"}"), 2 },
        { QStringLiteral("velmora_agent_sessions{state=\"no_agent\"}"), 1 },
        { QStringLiteral("velmora_agent_messages_total{state=\"sent\"}"), 2 },
        { QStringLiteral("velmora_agent_messages_total{state=\"delivered\"}"), 2 },
        { QStringLiteral("velmora_agent_messages_total{state=\"acknowledged\"}"), 0 },
        { QStringLiteral("velmora_agent_refused_total{what=\"connection\"}"), 1 },
        { QStringLiteral("velmora_agent_refused_total{what=\"login\"}"), root ? 1 : 0 },
        // The control socket's mode keeps other users out before the service sees them.
        { QStringLiteral("velmora_agent_refused_total{what=\"control\"}"), 0 },
        { QStringLiteral("velmora_agent_forced_ends_total{reason=\"backstop_max\"}"), 0 },
        { QStringLiteral("velmora_agent_build_info{version=\"" VELMORA_VERSION "\"}"), 1 },
        { QStringLiteral("node_textfile_scrape_error"), 0 },
    };
    QString scrape;
    QString why;
    QVERIFY2(scrapeUntil(exporter, expected, {}, &scrape, &why), qPrintable(why));
    qInfo("Sessions connected:\n%s", qPrintable(ourLines(scrape)));
    QHash<QString, double> now = samples(scrape);
    // The backstop ends alice's desktop its maximum + 2 s after its start.
    const double nextEnd = now.value(QStringLiteral("velmora_agent_next_forced_end_seconds"), -1);
    QVERIFY2(qAbs(nextEnd - double(aliceStart + kMaxSession + 2)) <= 2, qPrintable(scrape));
    const double startTime = now.value(QStringLiteral("velmora_agent_start_time_seconds"), -1);
    QVERIFY2(qAbs(startTime - double(started)) <= 2, qPrintable(scrape));
    // No user name is a label.
    QVERIFY(!ourLines(scrape).contains(QLatin1String("alice")));

    QFile file(metricsFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QProcess promtool;
    promtool.setProcessChannelMode(QProcess::MergedChannels);
    promtool.start(kPromtool, { QStringLiteral("check"), QStringLiteral("metrics") });
    promtool.write(file.readAll());
    promtool.closeWriteChannel();
    QVERIFY(promtool.waitForFinished(20000));
    QVERIFY2(promtool.exitCode() == 0, promtool.readAll().constData());

    // An agent goes away; the backstop ends its session once the maximum and the grace have passed.
    first.reset();
    QTRY_COMPARE_WITH_TIMEOUT(logind.terminated(), QStringList { QStringLiteral("7") }, 30000);
    expected[QStringLiteral("velmora_agent_sessions{state=\"agent\"}")] = 1;
    expected[QStringLiteral("velmora_agent_forced_ends_total{reason=\"backstop_max\"}")] = 1;
    const QStringList noEnd { QStringLiteral("velmora_agent_next_forced_end_seconds") };
    QVERIFY2(scrapeUntil(exporter, expected, noEnd, &scrape, &why), qPrintable(why));
    qInfo("The backstop ended alice's desktop:\n%s", qPrintable(ourLines(scrape)));

    // An admin logs the remaining session off.
    QCOMPARE(
        runCtl({ QStringLiteral("logoff"), QStringLiteral("--user"), QStringLiteral("alice") }).status, 0);
    expected[QStringLiteral("velmora_agent_forced_ends_total{reason=\"admin\"}")] = 1;
    QVERIFY2(scrapeUntil(exporter, expected, noEnd, &scrape, &why), qPrintable(why));

    // A reload keeps the counters and the start time.
    ::kill(pid_t(daemon->pid()), SIGHUP);
    QVERIFY(daemon->waitForLog(QStringLiteral("Session policies reloaded")));
    expected[QStringLiteral("velmora_agent_start_time_seconds")] = startTime;
    QVERIFY2(scrapeUntil(exporter, expected, noEnd, &scrape, &why), qPrintable(why));

    // A restart starts them from 0, with a new start time.
    impostor.reset();
    QCOMPARE(daemon->stop(), 0);
    QTest::qWait(1100);
    daemon = std::make_unique<Daemon>(config);
    QVERIFY2(daemon->start(), qPrintable(daemon->log()));
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     scrape = exporter.scrape();
                     return samples(scrape).value(QStringLiteral("velmora_agent_start_time_seconds"))
                         > startTime;
                 },
                 20000),
        qPrintable(scrape));
    now = samples(scrape);
    QCOMPARE(now.value(QStringLiteral("velmora_agent_forced_ends_total{reason=\"backstop_max\"}"), -1), 0.0);
    QCOMPARE(now.value(QStringLiteral("velmora_agent_messages_total{state=\"sent\"}"), -1), 0.0);
    QCOMPARE(daemon->stop(), 0);
}

void TestServiceFleetMetrics::alertRulesPassPromtool()
{
    int status = -1;
    const QString out = run(kPromtool,
        { QStringLiteral("check"), QStringLiteral("rules"),
            QStringLiteral(VELMORA_SOURCE_DIR "/docs/fleet/velmora-agent.rules.yml") },
        &status);
    QVERIFY2(status == 0, qPrintable(out));
    QVERIFY2(out.contains(QLatin1String("SUCCESS")), qPrintable(out));
}

QTEST_GUILESS_MAIN(TestServiceFleetMetrics)
#include "tst_service_fleet_metrics.moc"
