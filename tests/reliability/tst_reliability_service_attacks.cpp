// Attacks of local users on the real service, run from outside as other uids
// (setpriv): a request flood, connections that hold memory, a login name and
// a message that would forge log lines, a range of subordinate uids against
// the connection caps, the service at its open-files limit. Each checks that
// other users and the admin are still served; times and memory are printed
// with "figure:" for the reliability notes (speed goals are the benchmark's,
// not asserted here).
#include "AgentProcess.h"
#include "Daemon.h"
#include "PeerTool.h"
#include "ReliabilityHelpers.h"
#include "TestConfig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QtEndian>
#include <algorithm>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace reliability;
using service_test::Daemon;
using service_test::PeerTool;
using service_test::runCtl;

namespace {

constexpr quint8 kReqInformation = 0x81;
constexpr quint8 kReqLogin = 0x82;
constexpr quint8 kMsgInformation = 0x05;
// The service's request budget of one uid (ServerIPC's defaults).
constexpr int kBurstPerUid = 200;
constexpr int kRequestsPerSecondPerUid = 100;

// Reads frames from fd (HELLO done, so with its receive time-out) until one
// of kind came; false when the connection closed or timed out first.
bool answered(int fd, quint8 kind)
{
    QByteArray buffer;
    char chunk[4096];
    for (;;) {
        while (buffer.size() >= 5) {
            const qsizetype length = qsizetype(qFromBigEndian<quint32>(buffer.constData()));
            if (buffer.size() < 4 + length)
                break;
            if (quint8(buffer.at(4)) == kind)
                return true;
            buffer.remove(0, int(4 + length));
        }
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer.append(chunk, int(n));
    }
}

// Connect, HELLO, a login of root's and its information on a fresh
// connection: the time until the service answered, in ms; -1 when it did not.
qint64 rootLogin(const QString& socket)
{
    QElapsedTimer clock;
    clock.start();
    const int fd = connectTo(socket);
    if (fd < 0)
        return -1;
    const QByteArray login = frame(kReqLogin, "root") + frame(kReqInformation);
    const bool ok = hello(fd)
        && ::send(fd, login.constData(), size_t(login.size()), MSG_NOSIGNAL) == login.size()
        && answered(fd, kMsgInformation);
    const qint64 elapsed = clock.elapsed();
    ::close(fd);
    return ok ? elapsed : -1;
}

// "answers N in T ms" of peer_tool.py flood and reconnect: whether N stays
// within one uid's budget over T.
bool withinBudget(const PeerTool& tool, QString* figure)
{
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("answers (\\d+) in (\\d+) ms")).match(tool.output());
    if (!match.hasMatch()) {
        *figure = tool.output();
        return false;
    }
    const qint64 answers = match.captured(1).toLongLong();
    const qint64 ms = match.captured(2).toLongLong();
    *figure = QStringLiteral("%1 answers in %2 ms (%3/s)")
                  .arg(answers)
                  .arg(ms)
                  .arg(answers * 1000 / std::max<qint64>(1, ms));
    return answers <= kBurstPerUid + kRequestsPerSecondPerUid * ms / 1000;
}

qint64 percentile(std::vector<qint64> values, double p)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// "held N" of peer_tool.py hold; -1 when missing.
int held(const PeerTool& tool)
{
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("held (\\d+)")).match(tool.output());
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// CPU time the process has used so far (all threads, user + system), in ms.
qint64 cpuMs(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // "pid (comm) S ..." : utime and stime are fields 14 and 15, 12 and 13 after the state.
    const QByteArray stat = file.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const qint64 ticks = fields.at(11).toLongLong() + fields.at(12).toLongLong();
    return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
}

// Connections the process holds on the socket at path: its descriptors
// whose socket the kernel lists as accepted there (/proc/net/unix shows an
// accepted connection with its listener's path).
int connectionsOn(qint64 pid, const QString& path)
{
    QSet<QString> inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo& fd : fds.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        const QString target = fd.symLinkTarget().section(QLatin1Char('/'), -1);
        if (target.startsWith(QLatin1String("socket:[")))
            inodes.insert(target.mid(8).chopped(1));
    }
    QFile table(QStringLiteral("/proc/net/unix"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    int count = 0;
    // "Num RefCount Protocol Flags Type St Inode Path"; St 03 is connected.
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() == 8 && fields.at(5) == "03" && QFile::decodeName(fields.at(7)) == path
            && inodes.contains(QString::fromLatin1(fields.at(6))))
            ++count;
    }
    return count;
}

} // namespace

class TestServiceAttacks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        if (!service_test::runningAsRoot())
            QSKIP("needs root to run the attacker as another user");
    }

    // nobody floods REQ_INFORMATION on 64 connections and reads every answer:
    // root's connect + HELLO + login and the admin's command still go through.
    void requestFlood()
    {
        TestConfig config;
        service_test::openToOtherUsers(config);
        Daemon daemon(config);
        QVERIFY2(daemon.start(), qPrintable(daemon.log()));
        PeerTool flood(config, { QStringLiteral("flood"), daemon.ipcSocket(), QStringLiteral("64") },
            QStringLiteral("nobody"), QStringLiteral("nogroup"));
        QVERIFY2(flood.waitReady(), qPrintable(flood.output()));
        QTest::qWait(500);

        std::vector<qint64> logins;
        std::vector<qint64> commands;
        for (int i = 0; i < 20; ++i) {
            const qint64 t = rootLogin(daemon.ipcSocket());
            QVERIFY2(t >= 0, "root's login did not go through under the flood");
            logins.push_back(t);
            QElapsedTimer clock;
            clock.start();
            const service_test::CtlResult ctl
                = runCtl({ QStringLiteral("message"), QStringLiteral("hello") });
            QCOMPARE(ctl.status, 0);
            commands.push_back(clock.elapsed());
        }
        // The 64 connections share nobody's one budget.
        QVERIFY(flood.finish());
        QString metered;
        QVERIFY2(withinBudget(flood, &metered), qPrintable(metered));
        qInfo(
            "figure: under nobody's flood (%s), root's connect+HELLO+login+answer p50 %lld ms, max %lld ms; "
            "velmora-agentctl message (process included) p50 %lld ms, max %lld ms",
            qPrintable(metered), percentile(logins, 0.5), percentile(logins, 1.0), percentile(commands, 0.5),
            percentile(commands, 1.0));
        QCOMPARE(daemon.stop(), 0);
    }

    // nobody connects, says HELLO, asks, logs in and closes in a loop: each
    // new connection earns it nothing, and root's login is still answered.
    void reconnectLoop()
    {
        TestConfig config;
        service_test::openToOtherUsers(config);
        Daemon daemon(config);
        QVERIFY2(daemon.start(), qPrintable(daemon.log()));
        PeerTool loop(config, { QStringLiteral("reconnect"), daemon.ipcSocket() }, QStringLiteral("nobody"),
            QStringLiteral("nogroup"));
        QVERIFY2(loop.waitReady(), qPrintable(loop.output()));
        std::vector<qint64> logins;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 4000) {
            const qint64 t = rootLogin(daemon.ipcSocket());
            QVERIFY2(t >= 0, "root's login was not answered beside the reconnect loop");
            logins.push_back(t);
            QTest::qWait(100);
        }
        QVERIFY(loop.finish());
        QString metered;
        QVERIFY2(withinBudget(loop, &metered), qPrintable(metered));
        qInfo("figure: nobody's reconnect loop got %s; root's login beside it p50 %lld ms, max %lld ms",
            qPrintable(metered), percentile(logins, 0.5), percentile(logins, 1.0));
        QCOMPARE(daemon.stop(), 0);
    }

    // nobody holds 64 connections with unread answers and a 1 MiB frame left
    // unfinished: the service stays small and drops what it cannot afford.
    void memoryHold()
    {
        TestConfig config;
        service_test::openToOtherUsers(config);
        Daemon daemon(config);
        QVERIFY2(daemon.start(), qPrintable(daemon.log()));
        // The sockets listen before the service has joined the system bus; an
        // answer from its event loop means it has, and holds what it holds at rest.
        QCOMPARE(runCtl({ QStringLiteral("sessions") }).status, 0);
        const Figures before = figures(daemon.pid());
        PeerTool hog(config, { QStringLiteral("hog"), daemon.ipcSocket(), QStringLiteral("64") },
            QStringLiteral("nobody"), QStringLiteral("nogroup"));
        QVERIFY2(hog.waitReady(60000), qPrintable(hog.output()));
        QTest::qWait(1000);
        const Figures during = figures(daemon.pid());
        QVERIFY(rootLogin(daemon.ipcSocket()) >= 0);
        qInfo("figure: service VmRSS %lld kB before, %lld kB with nobody's 64 hogging connections",
            before.rssKb, during.rssKb);
        if (!addressSanitized())
            QVERIFY2(during.rssKb < 64 * 1024, qPrintable(QString::number(during.rssKb)));
        // Past the deadline of the unfinished frames (5 s, swept each second)
        // every one has closed its connection and its memory is given back:
        // what is left is the service at rest (and root's one connection)
        // plus what its allocator keeps. Waited for rather than assumed at a fixed moment:
        // under the sanitizers on a busy machine the last closes come later.
        QElapsedTimer attack;
        attack.start();
        Figures later;
        QTRY_VERIFY2_WITH_TIMEOUT((later = figures(daemon.pid())).sockets <= before.sockets + 1,
            qPrintable(QStringLiteral("%1 sockets, %2 before").arg(later.sockets).arg(before.sockets)),
            20000);
        QVERIFY2(later.fds <= before.fds + 1,
            qPrintable(QStringLiteral("%1 fds, %2 before").arg(later.fds).arg(before.fds)));
        qInfo("figure: service VmRSS %lld kB, %d fds %lld s into the attack", later.rssKb, later.fds,
            qlonglong(1 + attack.elapsed() / 1000));
        if (!addressSanitized())
            QVERIFY2(later.rssKb < before.rssKb + 16 * 1024,
                qPrintable(QStringLiteral("%1 kB, %2 kB before").arg(later.rssKb).arg(before.rssKb)));
        QCOMPARE(daemon.stop(), 0);
    }

    // A login name carrying a newline and a whole false line stays on the
    // service's one line, escaped.
    void forgedLineInLoginName()
    {
        TestConfig config;
        Daemon daemon(config);
        QVERIFY2(daemon.start(), qPrintable(daemon.log()));
        const int fd = connectTo(daemon.ipcSocket());
        QVERIFY(hello(fd));
        const QByteArray forged
            = "x\n2026-01-01 00:00:00.000 INFO [MainThread] Login of user root (uid 0), session 9\x1b[2J";
        const QByteArray login = frame(kReqLogin, forged);
        QCOMPARE(::send(fd, login.constData(), size_t(login.size()), MSG_NOSIGNAL), ssize_t(login.size()));
        QVERIFY2(daemon.waitForLog(QStringLiteral("Login of user x\\x0a2026-01-01"), 5000),
            qPrintable(daemon.log()));
        ::close(fd);
        const QString log = daemon.log();
        QVERIFY2(!log.contains(QStringLiteral("\n2026-01-01 00:00:00.000")), qPrintable(log));
        QVERIFY2(!log.contains(QChar(0x1b)), qPrintable(log));
        QCOMPARE(daemon.stop(), 0);
    }

    // A message carrying a newline, a whole false line, an ESC sequence and
    // more than a log line keeps: the real tray agent logs it escaped on its
    // own line, and the raw payload line is cut.
    void forgedLineInMessage()
    {
        TestConfig config;
        Daemon daemon(config);
        QVERIFY2(daemon.start(), qPrintable(daemon.log()));
        AgentProcess agent(config, QStringLiteral("agent"));
        QVERIFY(agent.start());
        QVERIFY2(agent.waitForLog(QStringLiteral("Got Message on User Space: 5:"), 30000),
            qPrintable(agent.log()));
        const QString forged = QStringLiteral("x\n2026-01-01 00:00:00.000 DEBUG [MainThread] Exiting\x1b[2J")
            + QString(300, QLatin1Char('y'));
        QCOMPARE(runCtl({ QStringLiteral("message"), forged }).status, 0);
        QVERIFY2(agent.waitForLog(QStringLiteral("Displaying message: x\\x0a2026-01-01"), 15000),
            qPrintable(agent.log()));
        const QString log = agent.log();
        QVERIFY2(!log.contains(QStringLiteral("\n2026-01-01 00:00:00.000")), qPrintable(log));
        QVERIFY2(!log.contains(QChar(0x1b)), qPrintable(log));
        QVERIFY2(!log.contains(QString(300, QLatin1Char('y'))), qPrintable(log));
        const QStringList payload
            = log.split(QLatin1Char('\n')).filter(QStringLiteral("Got Message on User Space: 2:"));
        QCOMPARE(payload.size(), 1);
        QVERIFY2(payload.first().endsWith(QChar(0x2026)), qPrintable(payload.first()));
        QCOMPARE(daemon.stop(), 0);
    }

    // One user with a range of subordinate uids (no accounts) takes every
    // place the caps give it: the quarter kept for users that hold none yet
    // stays free, so another account and root still get in and the admin's
    // command goes through. A small cap keeps it quick.
    void manyUids()
    {
        constexpr int kCap = 40;
        constexpr int kPerUid = 4;
        constexpr int kKept = kCap / 4;
        constexpr int kUids = 16;
        TestConfig config;
        service_test::openToOtherUsers(config);
        Daemon daemon(config);
        QVERIFY2(daemon.start({ QStringLiteral("--max-sessions=%1").arg(kCap),
                     QStringLiteral("--max-sessions-per-uid=%1").arg(kPerUid) }),
            qPrintable(daemon.log()));
        QElapsedTimer clock;
        clock.start();
        std::vector<std::unique_ptr<PeerTool>> range;
        for (int i = 0; i < kUids; ++i) {
            const QString uid = QString::number(200000 + i);
            range.push_back(std::make_unique<PeerTool>(config,
                QStringList { QStringLiteral("hold"), daemon.ipcSocket(), QString::number(kPerUid) }, uid,
                uid));
        }
        int taken = 0;
        for (const auto& tool : range) {
            QVERIFY2(tool->waitReady(60000), qPrintable(tool->output()));
            taken += held(*tool);
        }
        const qint64 fillMs = clock.elapsed();
        QCOMPARE(taken, kCap - kKept);
        // Refused connections are closed, held ones kept: one accepted
        // connection per place taken (the refused may still be closing).
        QTRY_COMPARE(connectionsOn(daemon.pid(), daemon.ipcSocket()), kCap - kKept);
        PeerTool late(config, { QStringLiteral("hold"), daemon.ipcSocket(), QStringLiteral("1") },
            QStringLiteral("200200"), QStringLiteral("200200"));
        QVERIFY2(late.waitReady(), qPrintable(late.output()));
        QCOMPARE(held(late), 0);
        QVERIFY2(
            daemon.log().contains(QStringLiteral("the last %1 places are kept for other users").arg(kKept)),
            qPrintable(daemon.log()));

        // A kept place is for a uid that holds none: nobody gets one of two.
        PeerTool other(config, { QStringLiteral("hold"), daemon.ipcSocket(), QStringLiteral("2") },
            QStringLiteral("nobody"), QStringLiteral("nogroup"));
        QVERIFY2(other.waitReady(), qPrintable(other.output()));
        QCOMPARE(held(other), 1);
        const qint64 login = rootLogin(daemon.ipcSocket());
        QVERIFY2(login >= 0, "root's login did not go through with the caps filled");
        QCOMPARE(runCtl({ QStringLiteral("message"), QStringLiteral("hello") }).status, 0);
        qInfo("figure: %d uids of a range took %d of %d places in %lld ms (Python starts included); "
              "nobody got 1 of 2, root's connect+HELLO+login %lld ms",
            kUids, taken, kCap, fillMs, login);
        QCOMPARE(daemon.stop(), 0);
    }

    // The open-files limit lowered under the running service (its caps were
    // fitted to the limit at start, so only descriptors held elsewhere can
    // bring it there): accept fails with EMFILE. The service pauses instead
    // of spinning, says so once, and serves again once descriptors are free.
    void descriptorLimit()
    {
        // UndefinedBehaviorSanitizer checks a member call's object through a
        // pipe it opens; at the open-files limit that pipe cannot be made, and
        // it reports the service's first notifier call there as an invalid
        // object and stops it. The plain build runs this test (valgrind shows
        // the same path clean).
        if (addressSanitized())
            QSKIP("the sanitizers need a spare descriptor of their own at the open-files limit");
        TestConfig config;
        Daemon daemon(config);
        QVERIFY2(daemon.start(), qPrintable(daemon.log()));
        const rlimit low { 64, 64 };
        QCOMPARE(::prlimit(pid_t(daemon.pid()), RLIMIT_NOFILE, &low, nullptr), 0);

        // More connections than the limit leaves room for; each says HELLO so
        // the accepted ones stay. The rest wait in the backlog.
        std::vector<int> connections;
        const QByteArray helloFrame = frame(0x80, QByteArray(1, '\x01'));
        for (int i = 0; i < 80; ++i) {
            const int fd = connectTo(daemon.ipcSocket());
            QVERIFY(fd >= 0);
            connections.push_back(fd);
            QCOMPARE(::send(fd, helloFrame.constData(), size_t(helloFrame.size()), MSG_NOSIGNAL),
                ssize_t(helloFrame.size()));
        }
        const QString paused = QStringLiteral("accepting paused");
        QVERIFY2(daemon.waitForLog(paused, 5000), qPrintable(daemon.log()));

        const qint64 before = cpuMs(daemon.pid());
        QTest::qWait(2000);
        const qint64 spent = cpuMs(daemon.pid()) - before;
        const int fds = figures(daemon.pid()).fds;
        QVERIFY2(spent < 500, qPrintable(QStringLiteral("%1 ms CPU in 2 s at the limit").arg(spent)));
        QCOMPARE(daemon.log().count(paused), 1);

        QElapsedTimer clock;
        clock.start();
        for (const int fd : connections)
            ::close(fd);
        const int fd = connectTo(daemon.ipcSocket());
        QVERIFY(fd >= 0);
        const bool served = hello(fd);
        const qint64 servedMs = clock.elapsed();
        ::close(fd);
        QVERIFY2(served, qPrintable(daemon.log()));
        QVERIFY2(daemon.waitForLog(QStringLiteral("IPC accept works again")), qPrintable(daemon.log()));
        qInfo("figure: at the open-files limit 64 (%d fds open): %lld ms CPU in 2 s, %d pause line(s); "
              "a new connection answered %lld ms after the others closed",
            fds, spent, int(daemon.log().count(paused)), servedMs);
        QCOMPARE(daemon.stop(), 0);
    }
};

QTEST_GUILESS_MAIN(TestServiceAttacks)
#include "tst_reliability_service_attacks.moc"
