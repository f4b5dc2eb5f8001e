// Attacks of one local user on the real service, run from outside as
// `nobody` (setpriv): a request flood, connections that hold memory, a login
// name that would forge a log line. Each checks that other users and the admin
// are still served; times and memory are printed with "figure:" for the
// reliability notes (speed goals are the benchmark's, not asserted here).
#include "../service/ServiceHarness.h"
#include "ReliabilityHelpers.h"
#include "TestConfig.h"

#include <QElapsedTimer>
#include <QTest>
#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace reliability;
using service_test::Daemon;
using service_test::runCtl;

namespace {

constexpr quint8 kReqLogin = 0x82;

// Connect, HELLO and a login of root's on a fresh connection; the time it
// took in ms, -1 when it failed.
qint64 rootLogin(const QString& socket)
{
    QElapsedTimer clock;
    clock.start();
    const int fd = connectTo(socket);
    if (fd < 0)
        return -1;
    const bool ok = hello(fd);
    const QByteArray login = frame(kReqLogin, "root");
    const bool sent = ok && ::send(fd, login.constData(), size_t(login.size()), MSG_NOSIGNAL) == login.size();
    const qint64 elapsed = clock.elapsed();
    ::close(fd);
    return sent ? elapsed : -1;
}

qint64 percentile(std::vector<qint64> values, double p)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[std::min(values.size() - 1, size_t(p * double(values.size())))];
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
        qInfo("figure: under nobody's flood, root's connect+HELLO+login p50 %lld ms, max %lld ms; "
              "velmora-agentctl message (process included) p50 %lld ms, max %lld ms",
            percentile(logins, 0.5), percentile(logins, 1.0), percentile(commands, 0.5),
            percentile(commands, 1.0));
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
        QTest::qWait(6000); // past the deadline of the unfinished frames
        const Figures later = figures(daemon.pid());
        qInfo("figure: service VmRSS %lld kB, %d fds 7 s into the attack", later.rssKb, later.fds);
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
};

QTEST_GUILESS_MAIN(TestServiceAttacks)
#include "tst_service_attacks.moc"
