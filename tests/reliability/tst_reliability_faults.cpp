// Faults from outside against the real programs: the service killed or
// stopped under waiting tray agents, agents killed under the service, floods
// of connections, a full per-uid cap with stalled peers, a burst of scripts.
// Figures (times, descriptors, memory) are printed with "figure:" for the
// reliability notes; bounds here are generous correctness bounds, not speed.
#include "AgentProcess.h"
#include "PeerTool.h"
#include "ReliabilityHelpers.h"
#include "SessionClient.h"
#include "TestConfig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>
#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace reliability;
using service_test::CtlResult;
using service_test::Daemon;
using service_test::PeerTool;
using service_test::runCtl;

namespace {

// The agent is waiting in getMessage() once its link thread has taken the
// answer to its information request.
const QString kAgentWaiting = QStringLiteral("Got Message on User Space: 5:");
const QString kLost = QStringLiteral("Lost connection with Service, closing program");
const QString kTick = QStringLiteral("Returning because maxSessionTime is zero");
// Resident memory the service may keep after a flood (allocator caches).
constexpr qint64 kMemorySlackKb = 2048;

// The control tool's listing; a failed tool prints nothing either, so its
// failure comes back as text that matches no listing.
QString sessions()
{
    const CtlResult result = runCtl({ QStringLiteral("sessions") });
    if (result.status != 0)
        return QStringLiteral("velmora-agentctl sessions failed with status %1: %2")
            .arg(result.status)
            .arg(result.err);
    return result.out;
}

// Every connection the service took (sessions and the control tool's) is
// closed again, so its descriptors are those it holds with no client: the
// tool's connection of the last listing closes once the service reads the
// tool's end, which may come after the listing is printed.
bool allConnectionsClosed(const Daemon& daemon)
{
    static const QRegularExpression opened(QStringLiteral(R"(IPC connection \d+ from uid)"));
    static const QRegularExpression closed(QStringLiteral(R"(IPC connection \d+ of uid \d+ closed)"));
    const QString log = daemon.log();
    return log.count(opened) == log.count(closed);
}

std::vector<std::unique_ptr<AgentProcess>> startAgents(const TestConfig& config, int count)
{
    std::vector<std::unique_ptr<AgentProcess>> agents;
    for (int i = 0; i < count; ++i) {
        agents.push_back(std::make_unique<AgentProcess>(config, QStringLiteral("agent%1").arg(i)));
        if (!agents.back()->start())
            return {};
    }
    for (const auto& agent : agents) {
        if (!agent->waitForLog(kAgentWaiting, 30000)) {
            qWarning("%s", qPrintable(agent->log()));
            return {};
        }
    }
    return agents;
}

void printFigures(const char* what, const Figures& f)
{
    qInfo("figure: %s: %d fds, VmRSS %lld kB, Pss_Anon %lld kB", what, f.fds, f.rssKb, f.pssAnonKb);
}

// Descriptors back to the baseline, memory within the slack.
void verifyBackToBaseline(qint64 pid, const Figures& baseline)
{
    QTRY_COMPARE_WITH_TIMEOUT(figures(pid).fds, baseline.fds, 10000);
    const Figures after = figures(pid);
    printFigures("service after", after);
    // Under the sanitizers the service's memory includes their shadow and
    // history, which grow with the work done (LeakSanitizer checks the service
    // at exit in the ASan stage).
    if (!sanitized()) {
        QVERIFY2(after.rssKb - baseline.rssKb < kMemorySlackKb, qPrintable(QString::number(after.rssKb)));
        QVERIFY2(after.pssAnonKb - baseline.pssAnonKb < kMemorySlackKb,
            qPrintable(QString::number(after.pssAnonKb)));
    }
}

} // namespace

class TestFaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void serviceKilledWhileAgentsWait();
    void serviceStopped();
    void agentKilled();
    void connectionFlood_data();
    void connectionFlood();
    void capHeldPlusStalledPeers();
    void scriptBurst();
};

void TestFaults::serviceKilledWhileAgentsWait()
{
    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    auto agents = startAgents(config, 3);
    QVERIFY(!agents.empty());

    QElapsedTimer clock;
    ::kill(pid_t(daemon.pid()), SIGKILL);
    clock.start();
    qint64 slowest = 0;
    for (const auto& agent : agents) {
        // A hang is the fault; the bound only keeps the test from waiting forever.
        QVERIFY2(agent->waitForExit(5000), qPrintable(agent->log()));
        slowest = qMax(slowest, clock.elapsed());
        QCOMPARE(agent->exitCode(), 0);
        QCOMPARE(agent->count(kLost, AgentProcess::Match::Anywhere), 1);
        QVERIFY(agent->log().contains(QLatin1String("Exiting")));
    }
    qInfo("figure: 3 agents ended %lld ms after the service's SIGKILL", slowest);
    daemon.waitForExit();
}

void TestFaults::serviceStopped()
{
    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    auto agents = startAgents(config, 2);
    QVERIFY(!agents.empty());

    ::kill(pid_t(daemon.pid()), SIGSTOP);
    // The GUI threads do not wait on the service: their 5 s checks go on.
    for (const auto& agent : agents) {
        const int ticks = agent->count(kTick, AgentProcess::Match::Anywhere);
        QVERIFY2(agent->waitForLog(kTick, 15000, ticks + 2), qPrintable(agent->log()));
    }
    QElapsedTimer clock;
    clock.start();
    for (const auto& agent : agents)
        ::kill(pid_t(agent->pid()), SIGTERM);
    for (const auto& agent : agents) {
        QVERIFY2(agent->waitForExit(10000), qPrintable(agent->log()));
        QCOMPARE(agent->exitCode(), 0);
        const QString log = agent->log();
        const int quit = log.indexOf(QLatin1String("Quit invoked, logoff: False"));
        QVERIFY2(quit >= 0 && quit < log.indexOf(QLatin1String("Exiting")), qPrintable(log));
        QCOMPARE(agent->count(kLost, AgentProcess::Match::Anywhere), 0);
    }
    qInfo("figure: 2 agents ended %lld ms after SIGTERM with the service stopped", clock.elapsed());
    ::kill(pid_t(daemon.pid()), SIGCONT);
    QCOMPARE(daemon.stop(), 0);
}

void TestFaults::agentKilled()
{
    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    // One agent first, so that what the service sets up once is in the baseline.
    {
        auto warmUp = startAgents(config, 1);
        QVERIFY(!warmUp.empty());
        ::kill(pid_t(warmUp.front()->pid()), SIGTERM);
        QVERIFY(warmUp.front()->waitForExit(10000));
    }
    QTRY_COMPARE(sessions(), QString());
    QTRY_VERIFY2(allConnectionsClosed(daemon), qPrintable(daemon.log()));
    const Figures baseline = figures(daemon.pid());
    printFigures("service baseline", baseline);

    auto agents = startAgents(config, 1);
    QVERIFY(!agents.empty());
    QVERIFY(sessions().contains(QLatin1String(" root ")));
    QTRY_COMPARE(figures(daemon.pid()).fds, baseline.fds + 1);
    ::kill(pid_t(agents.front()->pid()), SIGKILL);
    QTRY_COMPARE(sessions(), QString());
    verifyBackToBaseline(daemon.pid(), baseline);
    QCOMPARE(daemon.stop(), 0);
}

void TestFaults::connectionFlood_data()
{
    QTest::addColumn<bool>("garbage");
    QTest::newRow("1000 connect/disconnect cycles") << false;
    QTest::newRow("1000 garbage connections") << true;
}

void TestFaults::connectionFlood()
{
    QFETCH(bool, garbage);
    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    QRandomGenerator random(1234);

    const auto flood = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = connectTo(daemon.ipcSocket());
            QVERIFY(fd >= 0);
            if (garbage) {
                QByteArray bytes(1 + int(random.bounded(64)), Qt::Uninitialized);
                for (char& c : bytes)
                    c = char(random.bounded(256));
                // The service may close first; what is not written is not missed.
                (void)!::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
            } else {
                QVERIFY(hello(fd));
                const QByteArray login = frame(0x82, QByteArrayLiteral("root"));
                QCOMPARE(
                    ::send(fd, login.constData(), size_t(login.size()), MSG_NOSIGNAL), ssize_t(login.size()));
            }
            ::close(fd);
        }
    };
    flood(100);
    QTRY_COMPARE(sessions(), QString());
    QTRY_VERIFY2(allConnectionsClosed(daemon), qPrintable(daemon.log()));
    const Figures baseline = figures(daemon.pid());
    printFigures("service baseline", baseline);

    flood(1000);
    QTRY_COMPARE_WITH_TIMEOUT(sessions(), QString(), 10000);
    verifyBackToBaseline(daemon.pid(), baseline);
    // Still serving.
    const int fd = connectTo(daemon.ipcSocket());
    QVERIFY(hello(fd));
    ::close(fd);
    QCOMPARE(daemon.stop(), 0);
}

void TestFaults::capHeldPlusStalledPeers()
{
    if (!service_test::runningAsRoot())
        QSKIP("needs root to run peers as other users");
    TestConfig config;
    service_test::openToOtherUsers(config);
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));

    // root holds its whole cap (64 by default); one more is turned away.
    std::vector<int> held;
    for (int i = 0; i < 64; ++i) {
        held.push_back(connectTo(daemon.ipcSocket()));
        QVERIFY(hello(held.back()));
    }
    const int over = connectTo(daemon.ipcSocket());
    QVERIFY(!hello(over));
    ::close(over);
    // 100 connections of two other users that never finish a frame.
    PeerTool stalledA(config, { QStringLiteral("stall"), daemon.ipcSocket(), QStringLiteral("50") },
        QStringLiteral("daemon"), QStringLiteral("daemon"));
    PeerTool stalledB(config, { QStringLiteral("stall"), daemon.ipcSocket(), QStringLiteral("50") },
        QStringLiteral("bin"), QStringLiteral("bin"));
    QVERIFY2(stalledA.waitReady(), qPrintable(stalledA.output()));
    QVERIFY2(stalledB.waitReady(), qPrintable(stalledB.output()));

    QElapsedTimer clock;
    clock.start();
    service_test::SessionClient::Options nobody;
    nobody.asNobody = true;
    service_test::SessionClient other(
        daemon.ipcSocket(), config.dir() + QStringLiteral("/other.events"), nobody);
    QVERIFY(other.waitReady());
    other.command(QStringLiteral("login nobody"));
    QVERIFY2(daemon.waitForLog(QStringLiteral("Login of user nobody (uid 65534)"), 5000),
        qPrintable(daemon.log()));
    qInfo("figure: login of another user took %lld ms (process start included) with root's cap held "
          "and 100 stalled peers",
        clock.elapsed());
    for (int fd : held)
        ::close(fd);
    QCOMPARE(daemon.stop(), 0);
}

void TestFaults::scriptBurst()
{
    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    auto agents = startAgents(config, 1);
    QVERIFY(!agents.empty());
    AgentProcess& agent = *agents.front();

    const QString ran = config.dir() + QStringLiteral("/ran");
    QVERIFY(QDir().mkpath(ran));
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 100; ++i) {
        const QByteArray script = QStringLiteral("#!/bin/sh\ntouch '%1/%2'\n").arg(ran).arg(i).toUtf8();
        const service_test::CtlResult result
            = runCtl({ QStringLiteral("script"), QStringLiteral("-") }, script);
        QCOMPARE(result.status, 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(QDir(ran).entryList(QDir::Files).size(), 100, 60000);
    qInfo("figure: 100 scripts sent and run in %lld ms", clock.elapsed());
    // Every script's process is reaped.
    QTRY_VERIFY_WITH_TIMEOUT(childProcesses(agent.pid()).isEmpty(), 10000);
    QVERIFY(childProcesses(agent.pid(), true).isEmpty());

    ::kill(pid_t(agent.pid()), SIGTERM);
    QVERIFY2(agent.waitForExit(10000), qPrintable(agent.log()));
    QCOMPARE(agent.exitCode(), 0);
    QCOMPARE(daemon.stop(), 0);
}

QTEST_MAIN(TestFaults)
#include "tst_reliability_faults.moc"
