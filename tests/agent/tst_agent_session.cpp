// The tray agent against a service over the real socket: the login, the
// service's messages and every way out, run as a user runs it.
#include "AgentProcess.h"
#include "FakeLogindProcess.h"
#include "ServiceFixture.h"
#include "ipc/pickle/Pickle.h"
#include "ipc/session/MessageKinds.h"

#include <QDateTime>
#include <QtTest>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

namespace {

QByteArray currentUserName()
{
    const passwd* pw = ::getpwuid(::getuid());
    return pw ? QByteArray(pw->pw_name) : QByteArray();
}

} // namespace

class TestAgentSession : public QObject
{
    Q_OBJECT

private:
    ServiceFixture m_fixture;
    std::unique_ptr<TestService>& m_service = m_fixture.service;

    // Starts the agent and waits until it has logged in and its link thread
    // has taken the first message (the answer to the information request),
    // by which time the icon is shown and SIGTERM handled.
    std::unique_ptr<AgentProcess> startAgent(const QStringList& args = {})
    {
        auto agent = std::make_unique<AgentProcess>(args);
        if (!m_service->waitForRequest(agent::REQ_LOGIN, 30000))
            return nullptr;
        if (!agent->waitForMessage(
                QRegularExpression(QStringLiteral("^Got Message on User Space: 5:")), 15000))
            return nullptr;
        return agent;
    }

private Q_SLOTS:
    void init() { m_fixture.up(); }
    void cleanup() { m_fixture.down(); }

    void loginAfterInformationRequest_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no options") << QStringList {};
        QTest::newRow("--de -f change nothing")
            << QStringList { QStringLiteral("--de"), QStringLiteral("-f") };
    }
    void loginAfterInformationRequest()
    {
        QFETCH(QStringList, args);
        m_service->setInformation({ { QStringLiteral("idle"), 600 } });
        auto agent = startAgent(args);
        QVERIFY(agent);

        QList<quint8> kinds;
        for (const TestService::Request& r : m_service->requests())
            kinds << r.kind;
        QCOMPARE(kinds, (QList<quint8> { agent::REQ_INFORMATION, agent::REQ_LOGIN }));
        const TestService::Request login = m_service->requests(agent::REQ_LOGIN).first();
        QCOMPARE(login.payload, currentUserName());
        QCOMPARE(login.uid, uint(::getuid()));
        QVERIFY(agent->waitForMessage(QStringLiteral("Request information: True"), 1000));
        // Lines of the link thread carry its name.
        const QStringList got = agent->lines().filter(QStringLiteral("Got Message on User Space: 5:"));
        QVERIFY(got.first().contains(QStringLiteral("[MessagesProcessor]")));

        ::kill(pid_t(agent->pid()), SIGTERM);
        QVERIFY(agent->finish(15000));
        QCOMPARE(agent->exitCode(), 0);
    }

    // Every way out goes through one quit: logout to the service, "Exiting",
    // status 0; only the service's logoff request logs the desktop off.
    void waysOut_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("logoff");
        QTest::addColumn<bool>("linkLost");
        QTest::newRow("SIGTERM") << QStringLiteral("sigterm") << false << false;
        QTest::newRow("service's logoff request") << QStringLiteral("logoff") << true << false;
        QTest::newRow("link lost") << QStringLiteral("close") << false << true;
    }
    void waysOut()
    {
        QFETCH(QString, how);
        QFETCH(bool, logoff);
        QFETCH(bool, linkLost);

        FakeLogindProcess logind;
        QVERIFY(logind.ready());
        auto agent = startAgent();
        QVERIFY(agent);

        if (how == QLatin1String("sigterm"))
            ::kill(pid_t(agent->pid()), SIGTERM);
        else if (how == QLatin1String("logoff"))
            QCOMPARE(m_service->sendToAll(agent::MSG_LOGOFF), 1);
        else
            m_service->closeAll();

        QVERIFY2(agent->waitForMessage(QStringLiteral("Exiting"), 15000), qPrintable(agent->log()));
        const QDateTime exitingSeen = QDateTime::currentDateTime();
        const int terminationsAtExiting = logind.terminations().size();
        QDateTime terminated;
        if (logoff) {
            QTRY_VERIFY_WITH_TIMEOUT(!logind.terminations().isEmpty(), 15000);
            terminated = QDateTime::currentDateTime();
        }
        QVERIFY2(agent->finish(15000), qPrintable(agent->log()));
        QCOMPARE(agent->exitCode(), 0);

        const QString quitLine = QStringLiteral("Quit invoked, logoff: %1")
                                     .arg(logoff ? QLatin1String("True") : QLatin1String("False"));
        const QStringList quits = agent->messages(QRegularExpression(QStringLiteral("^Quit invoked")));
        QVERIFY2(quits.size() >= 2, qPrintable(agent->log()));
        QCOMPARE(quits.first(), quitLine);
        // The quit after the loop changes nothing.
        QCOMPARE(quits.at(1), QStringLiteral("Quit invoked, logoff: False"));
        const QStringList messages = agent->messages(QRegularExpression(QStringLiteral(".")));
        QVERIFY(messages.indexOf(quitLine) < messages.indexOf(QStringLiteral("Exiting")));
        QCOMPARE(
            agent->count(QStringLiteral("Lost connection with Service, closing program")), linkLost ? 1 : 0);

        if (!linkLost) {
            QByteArray user;
            QVERIFY(m_service->waitForRequest(agent::REQ_LOGOUT, 5000, &user));
            QCOMPARE(user, currentUserName());
        }
        QCOMPARE(m_service->requests(agent::REQ_LOGOUT).size(), linkLost ? 0 : 1);

        if (logoff) {
            QCOMPARE(terminationsAtExiting, 0);
            QCOMPARE(logind.terminations(),
                QStringList { QStringLiteral("Terminate /org/freedesktop/login1/session/c1") });
            // The logoff follows the end of the loop after a one-second pause.
            QVERIFY(exitingSeen.msecsTo(terminated) >= 900 - 200 /* reading the pipe may lag a little */);
        } else {
            QVERIFY2(logind.terminations().isEmpty(), qPrintable(logind.calls().join(QLatin1Char('\n'))));
        }
    }

    // Messages that change nothing leave the agent running; a faulty one is
    // logged and dropped, and the next one is still handled.
    void faultyAndIgnoredMessages()
    {
        FakeLogindProcess logind;
        QVERIFY(logind.ready());
        auto agent = startAgent();
        QVERIFY(agent);

        const QByteArray good = agent::pickle::dumps({ { QStringLiteral("level"), QStringLiteral("info") },
            { QStringLiteral("message"), QStringLiteral("hello") } });
        m_service->sendToAll(0x42, QByteArrayLiteral("whatever"));
        m_service->sendToAll(agent::MSG_DISCONNECT);
        m_service->sendToAll(agent::MSG_MESSAGE, QByteArrayLiteral("not a pickle"));
        m_service->sendToAll(agent::MSG_INFORMATION,
            QByteArrayLiteral("\x80\x02]q\x00K\x01"
                              "a.")); // [1]: not a mapping
        m_service->sendToAll(agent::MSG_SCRIPT, QByteArrayLiteral("# hunter2"));
        m_service->sendToAll(agent::MSG_MESSAGE, good);

        QVERIFY2(agent->waitForMessage(QStringLiteral("Displaying message: hello, level: info"), 15000),
            qPrintable(agent->log()));
        QVERIFY(agent->waitForMessage(
            QRegularExpression(QStringLiteral("^Got Message on User Space: 66:")), 1000));
        QVERIFY(agent->waitForMessage(
            QRegularExpression(QStringLiteral("^Got Message on User Space: 1:")), 1000));

        const QStringList errors
            = agent->messages(QRegularExpression(QStringLiteral("^Got error on IPC thread ")));
        QCOMPARE(errors.size(), 2);
        QVERIFY2(errors.at(1).contains(QStringLiteral("not a mapping")), qPrintable(errors.at(1)));
        // The script is logged by its size, never by its text.
        QCOMPARE(agent->count(QStringLiteral("Got Message on User Space: 4:<script, 9 bytes>")), 1);
        QVERIFY2(!agent->log().contains(QStringLiteral("hunter2")), qPrintable(agent->log()));

        // Neither the unknown kind nor the disconnect request ended the agent.
        QCOMPARE(agent->process().state(), QProcess::Running);
        QVERIFY(agent->messages(QRegularExpression(QStringLiteral("^Quit invoked"))).isEmpty());
        ::kill(pid_t(agent->pid()), SIGTERM);
        QVERIFY(agent->finish(15000));
        QCOMPARE(agent->exitCode(), 0);
        QVERIFY(logind.terminations().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestAgentSession)
#include "tst_agent_session.moc"
