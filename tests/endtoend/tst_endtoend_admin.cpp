// An admin reaching a user's session through the real service: a message
// shows in the session's dialog, a logoff ends the session through logind.
#include "AgentProcess.h"
#include "Daemon.h"
#include "FakeLogindProcess.h"
#include "TestConfig.h"
#include "operations/Operations.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <memory>

using service_test::Daemon;
using service_test::runCtl;

class TestEndToEnd : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestConfig> m_config;
    std::unique_ptr<Daemon> m_daemon;
    // The account running the test, which the agent started by the test logs in as.
    QString m_user;

    // The agent connected and announced its user to the real service.
    bool waitForLogin(const QString& user)
    {
        // Up to 100 tries with 100 ms between them, so about 10 seconds plus the time the tool
        // itself takes.
        for (int i = 0; i < 100; ++i) {
            const service_test::CtlResult r = runCtl({ QStringLiteral("sessions") });
            // The name must stand alone between white space or line ends: "ann" matches a row
            // holding "ann" but not "joanna". Escaping keeps a dot in a user name literal, and the
            // multiline option lets the anchors match at each row.
            const QRegularExpression row(
                QStringLiteral("(^|\\s)%1(\\s|$)").arg(QRegularExpression::escape(user)),
                QRegularExpression::MultilineOption);
            if (r.status == 0 && row.match(r.out).hasMatch())
                return true;
            QTest::qWait(100);
        }
        return false;
    }

private Q_SLOTS:
    void init()
    {
        // The configuration comes first because the service is built from it; cleanup() goes the
        // other way round.
        m_config.reset(new TestConfig);
        m_daemon.reset(new Daemon(*m_config));
        QVERIFY(m_daemon->start());
        m_user = agent::operations().getCurrentUser();
    }
    void cleanup()
    {
        m_daemon.reset();
        m_config.reset();
    }

    void messageShowsInTheSessionsDialog()
    {
        // As a session starts it: the test desktop's own setting for its
        // programs (no GL integration) is not the agent's.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_XCB_GL_INTEGRATION"));
        AgentProcess agent({}, env);
        QVERIFY2(waitForLogin(m_user), qPrintable(m_daemon->log() + agent.log()));

        const service_test::CtlResult r
            = runCtl({ QStringLiteral("message"), QStringLiteral("--user"), m_user, QStringLiteral("--level"),
                QStringLiteral("warning"), QStringLiteral("Back in five minutes") });
        QCOMPARE(r.status, 0);
        QVERIFY2(r.out.contains(QLatin1String("1")), qPrintable(r.out));
        QVERIFY2(agent.waitForMessage(
                     QStringLiteral("Displaying message: Back in five minutes, level: warning"), 10000),
            qPrintable(agent.log()));

        // The dialog is on screen: a mapped top-level window with its title.
        QTRY_VERIFY_WITH_TIMEOUT(QProcess::execute(QStringLiteral("xdotool"),
                                     { QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                         QStringLiteral("--name"), QStringLiteral("^Warning$") })
                == 0,
            5000);
        // It draws without GL: with its first window shown, no GL driver of
        // the machine's (GLX vendor library, DRI driver) is mapped into it;
        // libGL itself is linked by Qt and always there.
        QFile maps(QStringLiteral("/proc/%1/maps").arg(agent.pid()));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QRegularExpression glLibrary(
            QStringLiteral("/(libGLX_|libEGL_|libgallium|[^/]*_dri\\.so)[^/]*$"));
        QStringList glMapped;
        for (const QByteArray& line : maps.readAll().split('\n'))
            if (glLibrary.match(QString::fromLocal8Bit(line)).hasMatch())
                glMapped << QString::fromLocal8Bit(line.mid(line.lastIndexOf(' ') + 1));
        glMapped.removeDuplicates();
        QVERIFY2(glMapped.isEmpty(), qPrintable(glMapped.join(QLatin1Char(' '))));

        agent.process().terminate();
        QVERIFY(agent.finish(10000));
        QCOMPARE(agent.exitCode(), 0);
    }

    void logoffEndsTheSessionThroughLogind()
    {
        FakeLogindProcess logind;
        QVERIFY(logind.ready());
        AgentProcess agent;
        QVERIFY2(waitForLogin(m_user), qPrintable(m_daemon->log() + agent.log()));

        const service_test::CtlResult r
            = runCtl({ QStringLiteral("logoff"), QStringLiteral("--user"), m_user });
        QCOMPARE(r.status, 0);
        // Nothing terminates the agent here: it must end by itself as a result of the logoff.
        QVERIFY2(agent.finish(15000), qPrintable(agent.log()));
        QCOMPARE(agent.exitCode(), 0);
        // Exactly one, so a logoff handled twice fails the test, as does a second termination
        // request below.
        QCOMPARE(agent.count(QStringLiteral("Quit invoked, logoff: True")), 1);
        QTRY_COMPARE_WITH_TIMEOUT(logind.terminations().size(), 1, 5000);
        // The service heard the logout before the session went away.
        QVERIFY2(m_daemon->waitForLog(QStringLiteral("Logout of user ") + m_user, 5000),
            qPrintable(m_daemon->log()));
    }

    // The agent's own idle reading reaches the admin's listing: idle once
    // the desktop has had no input for a minute, active again at the next
    // tick after the pointer moves. Real time: a minute without input.
    void sessionsShowTheAgentsIdleReading()
    {
        AgentProcess agent;
        QVERIFY2(waitForLogin(m_user), qPrintable(m_daemon->log() + agent.log()));
        const auto stateOfUser = [this] {
            const QJsonArray rows
                = QJsonDocument::fromJson(runCtl({ QStringLiteral("--json"), QStringLiteral("sessions"),
                                                     QStringLiteral("--user"), m_user })
                                              .out.toUtf8())
                      .array();
            return rows.size() == 1 ? rows.first().toObject() : QJsonObject();
        };
        QTRY_COMPARE_WITH_TIMEOUT(
            stateOfUser().value(QLatin1String("state")).toString(), QStringLiteral("idle"), 100000);
        QVERIFY(stateOfUser().value(QLatin1String("idle_seconds")).toInt() >= 60);
        QCOMPARE(QProcess::execute(QStringLiteral("xdotool"),
                     { QStringLiteral("mousemove"), QStringLiteral("--"), QStringLiteral("37"),
                         QStringLiteral("41") }),
            0);
        QTRY_COMPARE_WITH_TIMEOUT(
            stateOfUser().value(QLatin1String("state")).toString(), QStringLiteral("active"), 12000);
        agent.process().terminate();
        QVERIFY(agent.finish(10000));
    }

    void otherUsersSessionIsNotReached()
    {
        AgentProcess agent;
        QVERIFY2(waitForLogin(m_user), qPrintable(m_daemon->log() + agent.log()));
        const service_test::CtlResult r
            = runCtl({ QStringLiteral("logoff"), QStringLiteral("--user"), QStringLiteral("nobody-here") });
        // There is no event to wait for when nothing should happen, so a stray logoff gets one
        // second to show itself.
        QTest::qWait(1000);
        QCOMPARE(agent.process().state(), QProcess::Running);
        QCOMPARE(agent.count(QStringLiteral("Quit invoked, logoff: True")), 0);
        // The command's own status is left open; the test is about the agent being untouched.
        Q_UNUSED(r);
        agent.process().terminate();
        QVERIFY(agent.finish(10000));
    }
};

QTEST_MAIN(TestEndToEnd)
#include "tst_endtoend_admin.moc"
