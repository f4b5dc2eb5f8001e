// The tray agent's command line and its start-up failures, run as a user runs it.
#include "AgentProcess.h"
#include "ServiceFixture.h"
#include "ipc/MessageKinds.h"

#include <QElapsedTimer>
#include <QtTest>

namespace {

const QString kInitializing = QStringLiteral("Initializing Velmora Agent, version: 1.0.0");
const QString kUsage = QStringLiteral("usage: VelmoraAgentUser [-h] [-d] [-f] [-v]");

QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return env;
}

} // namespace

class TestAgentCli : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { m_fixture.up(); }
    void cleanup() { m_fixture.down(); }

    void helpAndVersion_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("noDisplay");
        QTest::addColumn<QString>("expected");
        const QString version = QStringLiteral("1.0.0\n");
        const QString help = QStringLiteral("Velmora Agent, version 1.0.0");
        QTest::newRow("--version") << QStringList { QStringLiteral("--version") } << false << version;
        QTest::newRow("--version, no display")
            << QStringList { QStringLiteral("--version") } << true << version;
        QTest::newRow("--version after other flags, no display")
            << QStringList { QStringLiteral("-d"), QStringLiteral("--version") } << true << version;
        QTest::newRow("-v") << QStringList { QStringLiteral("-v") } << false << version;
        QTest::newRow("--vers (abbreviation)")
            << QStringList { QStringLiteral("--vers") } << false << version;
        QTest::newRow("-dfv (grouped)") << QStringList { QStringLiteral("-dfv") } << false << version;
        QTest::newRow("-h") << QStringList { QStringLiteral("-h") } << false << help;
        QTest::newRow("--help") << QStringList { QStringLiteral("--help") } << false << help;
        QTest::newRow("--he (abbreviation)") << QStringList { QStringLiteral("--he") } << false << help;
        QTest::newRow("--de --fo -h")
            << QStringList { QStringLiteral("--de"), QStringLiteral("--fo"), QStringLiteral("-h") } << false
            << help;
        QTest::newRow("-fdh (grouped)") << QStringList { QStringLiteral("-fdh") } << false << help;
    }
    void helpAndVersion()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, noDisplay);
        QFETCH(QString, expected);

        AgentProcess agent(args, noDisplay ? withoutDisplay() : QProcessEnvironment::systemEnvironment());
        QVERIFY2(agent.finish(30000), qPrintable(agent.log()));
        QCOMPARE(agent.exitCode(), 0);
        QVERIFY(!agent.lines().isEmpty());
        QCOMPARE(AgentProcess::messageOf(agent.lines().first()), kInitializing);

        const QString out = agent.standardOutput();
        if (expected.endsWith(QLatin1Char('\n'))) {
            QCOMPARE(out, expected);
        } else {
            const QStringList want { kUsage, expected, QStringLiteral("-h, --help"),
                QStringLiteral("-d, --debug    Debugging mode"), QStringLiteral("-f, --force    Force mode"),
                QStringLiteral("-v, --version") };
            int from = 0;
            for (const QString& piece : want) {
                const int at = out.indexOf(piece, from);
                QVERIFY2(at >= 0,
                    qPrintable(QStringLiteral("'%1' missing or out of order in:\n%2").arg(piece, out)));
                from = at + piece.size();
            }
        }
        QCOMPARE(m_service->clientCount(), 0);
        QVERIFY(m_service->requests().isEmpty());
    }

    void usageError_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("named");
        QTest::newRow("unknown long option")
            << QStringList { QStringLiteral("--bogus") } << QStringLiteral("--bogus");
        QTest::newRow("unknown short option")
            << QStringList { QStringLiteral("-x") } << QStringLiteral("'x'");
        QTest::newRow("unknown flag in a group")
            << QStringList { QStringLiteral("-dxf") } << QStringLiteral("'x'");
        QTest::newRow("prefix of no option")
            << QStringList { QStringLiteral("--verb") } << QStringLiteral("--verb");
        QTest::newRow("value on a flag")
            << QStringList { QStringLiteral("--debug=1") } << QStringLiteral("--debug");
        QTest::newRow("stray argument")
            << QStringList { QStringLiteral("-d"), QStringLiteral("stray") } << QStringLiteral("stray");
    }
    void usageError()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, named);

        AgentProcess agent(args);
        QVERIFY2(agent.finish(30000), qPrintable(agent.log()));
        QCOMPARE(agent.exitCode(), 2);
        QVERIFY(agent.standardOutput().isEmpty());
        const QStringList lines = agent.lines();
        QCOMPARE(AgentProcess::messageOf(lines.first()), kInitializing);
        QVERIFY2(lines.contains(kUsage), qPrintable(agent.log()));
        QVERIFY2(agent.log().contains(named), qPrintable(agent.log()));
        // Nothing after the command line ran: no translator was even tried.
        QVERIFY2(agent.messages(QRegularExpression(QStringLiteral("^Failed to load translation"))).isEmpty(),
            qPrintable(agent.log()));
        QCOMPARE(m_service->clientCount(), 0);
        QVERIFY(m_service->requests().isEmpty());
    }

    // A desktop without a tray host: a private X server with no trayer.
    void noSystemTray()
    {
        // No catalogue in reach, so that all three translators report their miss.
        m_fixture.down();
        m_fixture.up({ QStringLiteral("QT5_TRANSLATE_DIR = /nonexistent/velmora-translations") });
        QProcess xvfb;
        xvfb.setProgram(QStringLiteral("Xvfb"));
        xvfb.setArguments({ QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
            QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
            QStringLiteral("640x480x24") });
        xvfb.start();
        QVERIFY(xvfb.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(xvfb.canReadLine(), 15000);
        const QString display = QLatin1Char(':') + QString::fromLatin1(xvfb.readLine().trimmed());

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        AgentProcess agent({}, env);
        const bool finished = agent.finish(30000);
        xvfb.terminate();
        xvfb.waitForFinished(5000);
        QVERIFY2(finished, qPrintable(agent.log()));
        QCOMPARE(agent.exitCode(), 1);
        const QStringList lines = agent.lines();
        QVERIFY(!lines.isEmpty());
        QCOMPARE(AgentProcess::messageOf(lines.last()),
            QStringLiteral("I couldn't detect any system tray on this system."));
        QCOMPARE(AgentProcess::levelOf(lines.last()), QStringLiteral("ERROR"));
        // The translations were tried, in their order, before the check.
        const QStringList tried
            = agent.messages(QRegularExpression(QStringLiteral("^Failed to load translation from ")));
        QCOMPARE(tried.size(), 3);
        QVERIFY(tried.at(0).contains(QStringLiteral("qtbase_")));
        QVERIFY(tried.at(1).endsWith(QStringLiteral("/velmora_agent_en")));
        QCOMPARE(m_service->clientCount(), 0);
        QVERIFY(m_service->requests().isEmpty());
    }

    void serviceDown()
    {
        m_service.reset(); // nobody listens on the socket
        QElapsedTimer elapsed;
        elapsed.start();
        AgentProcess agent;
        QVERIFY2(agent.finish(90000), qPrintable(agent.log()));
        QVERIFY(elapsed.elapsed() >= 20000);
        QCOMPARE(agent.exitCode(), 1);
        QCOMPARE(agent.count(QStringLiteral("IPC Server is not reachable")), 10);

        const QStringList errors = [&] {
            QStringList out;
            for (const QString& line : agent.lines())
                if (AgentProcess::levelOf(line) == QLatin1String("ERROR"))
                    out << AgentProcess::messageOf(line);
            return out;
        }();
        // The logger's record of the error, its message, then the closing line.
        QCOMPARE(errors.size(), 3);
        QVERIFY2(errors.at(0).contains(QStringLiteral("No connection to service, exiting.")),
            qPrintable(errors.at(0)));
        QCOMPARE(errors.at(1), QStringLiteral("No connection to service, exiting."));
        QCOMPARE(errors.at(2),
            QStringLiteral("Velmora Service is not running, or it can't contact with Velmora Server. "
                           "User Tools stopped"));
    }

    // The service comes up between the second and the third attempt.
    void serviceComesUpLate()
    {
        m_service.reset();
        AgentProcess agent;
        QVERIFY2(
            agent.waitForMessage(QRegularExpression(QStringLiteral("^IPC Server is not reachable$")), 15000),
            qPrintable(agent.log()));
        QTRY_COMPARE_WITH_TIMEOUT(agent.count(QStringLiteral("IPC Server is not reachable")), 2, 15000);
        m_service = std::make_unique<TestService>();
        m_service->start();
        QVERIFY2(m_service->waitForRequest(agent::REQ_LOGIN, 15000), qPrintable(agent.log()));
        QCOMPARE(agent.count(QStringLiteral("IPC Server is not reachable")), 2);
        // SIGTERM is handled once the icon is shown; the first message comes later.
        QVERIFY(agent.waitForMessage(
            QRegularExpression(QStringLiteral("^Got Message on User Space: 5:")), 15000));
        agent.process().terminate(); // SIGTERM
        QVERIFY(agent.finish(15000));
        QCOMPARE(agent.exitCode(), 0);
    }

private:
    ServiceFixture m_fixture;
    std::unique_ptr<TestService>& m_service = m_fixture.service;
};

QTEST_GUILESS_MAIN(TestAgentCli)
#include "tst_agent_cli.moc"
