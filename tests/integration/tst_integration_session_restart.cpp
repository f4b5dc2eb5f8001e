#include "Daemon.h"
#include "TestConfig.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <signal.h>

// The autostart wrapper (data/packaging/velmora-agent-session) keeps a
// session's tray agent across restarts of the service on desktops without a
// systemd user session. First its rules, with a stand-in agent that exits with
// scripted statuses; then the real agent and the real service restarted.
class TestSessionRestart : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    const QString m_wrapper = QStringLiteral(VELMORA_BUILD_DIR "/data/packaging/velmora-agent-session");

    QString path(const QString& name) const { return m_dir.filePath(name); }

    static void writeExecutable(const QString& file, const QByteArray& text)
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.close();
        QVERIFY(f.setPermissions(f.permissions() | QFile::ExeOwner));
    }

    // A stand-in systemctl: is-active/is-enabled answer with the given status.
    void fakeSystemctl(int userUnitActive)
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("bin"));
        writeExecutable(path(QStringLiteral("bin/systemctl")),
            QStringLiteral("#!/bin/sh\necho \"$@\" >> %1\n"
                           "case \"$*\" in *is-active*velmora-agent-user*) exit %2 ;; esac\nexit 3\n")
                .arg(path(QStringLiteral("systemctl.log")))
                .arg(userUnitActive)
                .toUtf8());
    }

    // The wrapper with the stand-in systemctl first in PATH.
    QProcessEnvironment wrapperEnvironment(const QString& agent) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"),
            path(QStringLiteral("bin")) + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("VELMORA_AGENT_USER"), agent);
        env.insert(QStringLiteral("VELMORA_SESSION_DELAY"), QStringLiteral("0"));
        return env;
    }

    // A stand-in agent: each run appends a line to runs.log and exits with the
    // next status of the list ("sleep" waits to be signalled).
    void standInAgent(const QStringList& statuses)
    {
        QFile::remove(path(QStringLiteral("runs.log")));
        QFile::remove(path(QStringLiteral("agent.pid")));
        QFile list(path(QStringLiteral("statuses")));
        QVERIFY(list.open(QIODevice::WriteOnly | QIODevice::Truncate));
        list.write(statuses.join(QLatin1Char('\n')).toUtf8() + "\n");
        list.close();
        writeExecutable(path(QStringLiteral("agent")),
            QStringLiteral("#!/bin/sh\ncd %1\necho run >> runs.log\n"
                           "status=$(head -n 1 statuses); sed -i 1d statuses\n"
                           "[ \"$status\" = sleep ] && echo $$ > agent.pid && exec sleep 60\nexit $status\n")
                .arg(m_dir.path())
                .toUtf8());
    }

    int runs() const
    {
        QFile f(path(QStringLiteral("runs.log")));
        return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(QFile::exists(m_wrapper), qPrintable(m_wrapper));
        fakeSystemctl(3);
    }

    void restartRules_data()
    {
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<QString>("maxFailures");
        QTest::addColumn<int>("expectedRuns");
        QTest::addColumn<int>("expectedExit");
        QTest::newRow("ended in order (link lost) twice, then a usage error stops it")
            << QStringList { QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("2") }
            << QStringLiteral("5") << 3 << 2;
        QTest::newRow("failing every time: gives up after the limit") << QStringList { QStringLiteral("1"),
            QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0") }
                                                                      << QStringLiteral("3") << 3 << 1;
        QTest::newRow("an orderly end resets the failure count") << QStringList { QStringLiteral("1"),
            QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("0") }
                                                                 << QStringLiteral("2") << 4 << 1;
    }

    void restartRules()
    {
        QFETCH(QStringList, statuses);
        QFETCH(QString, maxFailures);
        QFETCH(int, expectedRuns);
        QFETCH(int, expectedExit);
        standInAgent(statuses);
        QProcess wrapper;
        QProcessEnvironment env = wrapperEnvironment(path(QStringLiteral("agent")));
        env.insert(QStringLiteral("VELMORA_SESSION_MAX_FAILURES"), maxFailures);
        wrapper.setProcessEnvironment(env);
        wrapper.start(m_wrapper, {});
        QVERIFY(wrapper.waitForFinished(60000));
        QCOMPARE(wrapper.exitStatus(), QProcess::NormalExit);
        QCOMPARE(wrapper.exitCode(), expectedExit);
        QCOMPARE(runs(), expectedRuns);
    }

    // Failures back off: each pause doubles, up to the maximum.
    void failuresBackOff()
    {
        standInAgent({ QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1") });
        QProcess wrapper;
        QProcessEnvironment env = wrapperEnvironment(path(QStringLiteral("agent")));
        env.insert(QStringLiteral("VELMORA_SESSION_DELAY"), QStringLiteral("1"));
        env.insert(QStringLiteral("VELMORA_SESSION_MAX_DELAY"), QStringLiteral("2"));
        env.insert(QStringLiteral("VELMORA_SESSION_MAX_FAILURES"), QStringLiteral("4"));
        wrapper.setProcessEnvironment(env);
        wrapper.start(m_wrapper, {});
        QVERIFY(wrapper.waitForFinished(60000));
        const QString log = QString::fromUtf8(wrapper.readAllStandardError());
        const int first = log.indexOf(QStringLiteral("again in 1 s"));
        const int second = log.indexOf(QStringLiteral("again in 2 s"), first);
        const int third = log.indexOf(QStringLiteral("again in 2 s"), second + 1);
        QVERIFY2(first >= 0 && second > first && third > second, qPrintable(log));
        QCOMPARE(wrapper.exitCode(), 1);
    }

    // After logout the display is gone: the agent is not brought back.
    void noRestartWithoutTheDisplay()
    {
        standInAgent({ QStringLiteral("0"), QStringLiteral("0") });
        QProcess wrapper;
        QProcessEnvironment env = wrapperEnvironment(path(QStringLiteral("agent")));
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":4711"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        wrapper.setProcessEnvironment(env);
        wrapper.start(m_wrapper, {});
        QVERIFY(wrapper.waitForFinished(60000));
        QCOMPARE(wrapper.exitCode(), 0);
        QCOMPARE(runs(), 1);
    }

    // The session ends: the wrapper passes SIGTERM on and does not restart.
    void terminationIsPassedOn()
    {
        standInAgent({ QStringLiteral("sleep"), QStringLiteral("0") });
        QProcess wrapper;
        wrapper.setProcessEnvironment(wrapperEnvironment(path(QStringLiteral("agent"))));
        wrapper.start(m_wrapper, {});
        const auto agentPid = [this] {
            QFile f(path(QStringLiteral("agent.pid")));
            return f.open(QIODevice::ReadOnly) ? pid_t(f.readAll().trimmed().toInt()) : pid_t(0);
        };
        QTRY_VERIFY(agentPid() > 0);
        ::kill(pid_t(wrapper.processId()), SIGTERM);
        QVERIFY(wrapper.waitForFinished(20000));
        QCOMPARE(wrapper.exitCode(), 0);
        QCOMPARE(runs(), 1);
        QCOMPARE(::kill(agentPid(), 0), -1); // the agent got the signal and is gone
    }

    // Where the systemd user unit runs the agent, the autostart entry stands back.
    void userUnitActiveMeansNoSecondAgent()
    {
        standInAgent({ QStringLiteral("0") });
        fakeSystemctl(0);
        QProcess wrapper;
        wrapper.setProcessEnvironment(wrapperEnvironment(path(QStringLiteral("agent"))));
        wrapper.start(m_wrapper, {});
        QVERIFY(wrapper.waitForFinished(20000));
        fakeSystemctl(3);
        QCOMPARE(wrapper.exitCode(), 0);
        QCOMPARE(runs(), 0);
        QVERIFY(wrapper.readAllStandardError().contains("velmora-agent-user.service runs the agent"));
    }

    // The real thing: the tray agent under the wrapper on this test desktop,
    // the real service stopped and started again. The agent ends with the
    // link, the wrapper starts it again, and it logs in to the new service.
    void realAgentComesBackAfterServiceRestart()
    {
        QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run under scripts/test-desktop.sh");
        TestConfig config;
        service_test::Daemon service(config);
        QVERIFY(service.start());

        QProcess wrapper;
        QProcessEnvironment env
            = wrapperEnvironment(QStringLiteral(VELMORA_BUILD_DIR "/bin/VelmoraAgentUser"));
        env.insert(QStringLiteral("VELMORA_SESSION_DELAY"), QStringLiteral("1"));
        wrapper.setProcessEnvironment(env);
        wrapper.start(m_wrapper, {});
        QTRY_VERIFY_WITH_TIMEOUT(!service_test::loggedInUsers().isEmpty(), 30000);

        service.stop();
        // The wrapper's standard error carries the agent's log and its own lines.
        QByteArray output;
        const auto saw
            = [&](const char* text) { return (output += wrapper.readAllStandardError()).contains(text); };
        QTRY_VERIFY_WITH_TIMEOUT(saw("the agent ended with status 0"), 30000);
        QVERIFY(service.start());
        QTRY_VERIFY_WITH_TIMEOUT(!service_test::loggedInUsers().isEmpty(), 40000);
        QCOMPARE(wrapper.state(), QProcess::Running);

        // Logout: the wrapper passes SIGTERM on; the agent quits in order.
        ::kill(pid_t(wrapper.processId()), SIGTERM);
        QVERIFY(wrapper.waitForFinished(20000));
        QCOMPARE(wrapper.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(service_test::loggedInUsers().isEmpty(), 10000);
    }
};

QTEST_GUILESS_MAIN(TestSessionRestart)
#include "tst_integration_session_restart.moc"
