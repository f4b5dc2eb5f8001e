// The script executor against real interpreters: how a script is started,
// what reaches the log (and what never does), its private file, running
// several at once, and that every child is reaped.
#include "log/Logger.h"
#include "scriptThread/ScriptExecutorThread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using agent::ScriptExecutorThread;

namespace {

const QString kSecret = QStringLiteral("never-logged-5e1f");
constexpr int kScriptTimeoutMs = 30000;

} // namespace

class TestScriptExecutor : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_runtime;
    QTemporaryDir m_logDir;
    QString m_logPath;
    QByteArray m_oldRuntime;

    QString logText() const
    {
        QFile f(m_logPath);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // Starts one executor per script and waits until each has deleted itself.
    void runAll(const QStringList& scripts)
    {
        QList<QPointer<ScriptExecutorThread>> executors;
        for (const QString& s : scripts) {
            auto* e = new ScriptExecutorThread(s);
            executors.append(e);
            e->start();
        }
        for (const auto& e : executors)
            QTRY_VERIFY_WITH_TIMEOUT(e.isNull(), kScriptTimeoutMs);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        m_oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        agent::logger.setLevel(agent::LogLevel::Debug);
    }

    void init()
    {
        m_logPath = m_logDir.filePath(QStringLiteral("agent.log"));
        QFile::remove(m_logPath);
        QVERIFY(agent::logger.setFile(m_logPath));
    }

    void cleanup()
    {
        agent::logger.setFile(QString());
        QFile::remove(m_logPath);
        // Every private script folder is gone once its script has ended.
        QCOMPARE(QDir(m_runtime.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList());
        // And no child is left to reap: a zombie would be reaped here instead.
        errno = 0;
        QCOMPARE(int(::waitpid(-1, nullptr, WNOHANG)), -1);
        QCOMPARE(errno, ECHILD);
    }

    void cleanupTestCase() { qputenv("XDG_RUNTIME_DIR", m_oldRuntime); }

    void commandFor_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QByteArrayList>("command");
        const QByteArray f("/x/script");
        QTest::newRow("no #! line") << QByteArray("echo hi\n") << QByteArrayList { "/bin/sh", f };
        QTest::newRow("empty script") << QByteArray() << QByteArrayList { "/bin/sh", f };
        QTest::newRow("#! not at the start")
            << QByteArray(" #!/bin/bash\n") << QByteArrayList { "/bin/sh", f };
        QTest::newRow("interpreter only")
            << QByteArray("#!/bin/bash\necho") << QByteArrayList { "/bin/bash", f };
        QTest::newRow("blanks around")
            << QByteArray("#! \t/bin/sh -e \t\nx") << QByteArrayList { "/bin/sh", "-e", f };
        QTest::newRow("rest of the line is one argument") << QByteArray(
            "#!/usr/bin/env python3 -u -O\n") << QByteArrayList { "/usr/bin/env", "python3 -u -O", f };
        QTest::newRow("no newline at all")
            << QByteArray("#!/usr/bin/awk -f") << QByteArrayList { "/usr/bin/awk", "-f", f };
        QTest::newRow("relative interpreter kept")
            << QByteArray("#!bin/tool\n") << QByteArrayList { "bin/tool", f };
        QTest::newRow("no interpreter") << QByteArray("#!  \necho hi\n") << QByteArrayList {};
        QTest::newRow("bare #!") << QByteArray("#!") << QByteArrayList {};
    }

    void commandFor()
    {
        QFETCH(QByteArray, script);
        QFETCH(QByteArrayList, command);
        QCOMPARE(ScriptExecutorThread::commandFor(script, "/x/script"), QList<QByteArray>(command));
    }

    void runs_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("unexpected");
        const QString marker = QStringLiteral("# ") + kSecret + QLatin1Char('\n');
        const QString ok = QStringLiteral("Script finished with exit status 0");

        QTest::newRow("without #!: /bin/sh")
            << marker + QStringLiteral("echo \"sh ran\"\n")
            << QStringList { QStringLiteral("Script output: sh ran"), ok } << QStringList();
        QTest::newRow("with #! and an argument")
            << QStringLiteral("#!/usr/bin/awk -f\n") + marker
                + QStringLiteral("BEGIN { print \"awk ran\" }\n")
            << QStringList { QStringLiteral("Script output: awk ran"), ok } << QStringList();
        QTest::newRow("the #! argument takes effect")
            << QStringLiteral("#!/bin/sh -e\n") + marker + QStringLiteral("false\necho not reached\n")
            << QStringList { QStringLiteral("Script failed with exit status 1") }
            << QStringList { QStringLiteral("not reached") };
        QTest::newRow("empty script") << QString() << QStringList { ok } << QStringList();
        QTest::newRow("failing script") << marker + QStringLiteral("echo oops >&2\nexit 3\n")
                                        << QStringList { QStringLiteral("Script output: oops"),
                                               QStringLiteral("Script failed with exit status 3") }
                                        << QStringList { ok };
        QTest::newRow("killed by a signal")
            << marker + QStringLiteral("kill -TERM $$\n")
            << QStringList { QStringLiteral("Script killed by signal 15") } << QStringList();
        QTest::newRow("missing interpreter")
            << QStringLiteral("#!/nonexistent/interpreter\n") + marker
            << QStringList { QStringLiteral("Script could not be started") } << QStringList { ok };
        QTest::newRow("no interpreter named")
            << QStringLiteral("#!\n") + marker << QStringList { QStringLiteral("names no interpreter") }
            << QStringList { ok };
        QTest::newRow("standard input is empty")
            << marker + QStringLiteral("read line; echo \"read status $?\"\n")
            << QStringList { QStringLiteral("Script output: read status 1") } << QStringList();
        QTest::newRow("private file, removed afterwards")
            << marker + QStringLiteral("echo \"modes $(stat -c %a \"${0%/*}\") $(stat -c %a \"$0\")\"\n")
            << QStringList { QStringLiteral("Script output: modes 700 700") } << QStringList();
        QTest::newRow("multi-line output, control characters escaped")
            << marker + QStringLiteral("printf 'one\\ntwo\\r\\nfake\\033[2J\\n'\n")
            << QStringList { QStringLiteral("Script output: one\n"), QStringLiteral("Script output: two\n"),
                   QStringLiteral("Script output: fake\\x1b[2J\n") }
            << QStringList { QStringLiteral("\r"), QStringLiteral("\033") };
        QTest::newRow("UTF-8 text") << marker + QStringLiteral("echo 'caf\u00e9 \u00fcber'\n")
                                    << QStringList { QStringLiteral("Script output: caf\u00e9 \u00fcber") }
                                    << QStringList();
    }

    // The text of a script never reaches the log, only its outcome and output.
    void runs()
    {
        QFETCH(QString, script);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, unexpected);
        runAll({ script });
        const QString log = logText();
        for (const QString& e : expected)
            QVERIFY2(log.contains(e), qPrintable(e + QStringLiteral(" missing in:\n") + log));
        for (const QString& u : unexpected)
            QVERIFY2(!log.contains(u), qPrintable(u + QStringLiteral(" found in:\n") + log));
        QVERIFY2(!log.contains(kSecret), qPrintable(log));
    }

    // Scripts do not wait for one another: each one waits until the other has
    // started before it ends.
    void scriptsRunAtTheSameTime()
    {
        QTemporaryDir dir;
        const QString waitFor = QStringLiteral(
            "touch '%1/%2.started'\n"
            "i=0\n"
            "while [ ! -e '%1/%3.started' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
            "if [ -e '%1/%3.started' ]; then echo met > '%1/%2.result'; else echo alone > '%1/%2.result'; "
            "fi\n");
        runAll({ waitFor.arg(dir.path(), QStringLiteral("a"), QStringLiteral("b")),
            waitFor.arg(dir.path(), QStringLiteral("b"), QStringLiteral("a")) });
        for (const QString& name : { QStringLiteral("a"), QStringLiteral("b") }) {
            QFile result(dir.path() + QLatin1Char('/') + name + QStringLiteral(".result"));
            QVERIFY(result.open(QIODevice::ReadOnly));
            QCOMPARE(result.readAll(), QByteArray("met\n"));
        }
    }

    // A program the script leaves running keeps a working output: it is not
    // killed by a closed pipe, and the script's end is logged without waiting
    // for it.
    void backgroundProgramOutlivesScript()
    {
        runAll({ QStringLiteral("(sleep 1; echo late) &\necho early\n") });
        const QString log = logText();
        const int finished = log.indexOf(QStringLiteral("Script finished with exit status 0"));
        const int late = log.indexOf(QStringLiteral("Script output: late"));
        QVERIFY2(finished >= 0 && late > finished, qPrintable(log));
    }

    // A program the script leaves holding its output for good does not keep
    // the executor (a thread of the agent) alive: reading stops a bounded
    // time after the script's end.
    void backgroundProgramHoldingOutputIsLeft()
    {
        QTemporaryDir dir;
        const QString pidFile = dir.filePath(QStringLiteral("holder.pid"));
        runAll({ QStringLiteral("sleep 120 &\necho $! > '%1'\necho started\n").arg(pidFile) });
        QFile f(pidFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const pid_t holder = pid_t(f.readAll().trimmed().toInt());
        QVERIFY(holder > 1);
        QCOMPARE(::kill(holder, 0), 0); // still running, still holding the pipe
        ::kill(holder, SIGKILL);
        const QString log = logText();
        QVERIFY2(log.contains(QStringLiteral("Script output: started")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("Script output no longer read")), qPrintable(log));
    }

    // Output past the cap is read (the script does not block) but not logged.
    void longOutputIsCapped()
    {
        runAll({ QStringLiteral("i=0; while [ $i -lt 3000 ]; do echo \"line $i\"; i=$((i+1)); done\n") });
        const QString log = logText();
        QVERIFY(log.contains(QStringLiteral("Script output truncated")));
        QVERIFY(!log.contains(QStringLiteral("line 2999")));
        QVERIFY(log.contains(QStringLiteral("Script finished with exit status 0")));
    }

    // Nothing of the agent's descriptors is inherited by the script, not even
    // one opened without close-on-exec.
    void descriptorsNotInherited()
    {
        const int leaky = ::open("/dev/null", O_RDONLY);
        QVERIFY(leaky > 2);
        runAll({ QStringLiteral("ls /proc/self/fd | sort -n | tr '\\n' ' '; echo\n") });
        // 0-2 plus the one ls itself opens to read the folder.
        ::close(leaky);
        QVERIFY2(logText().contains(QStringLiteral("Script output: 0 1 2 3 \n")), qPrintable(logText()));
    }
};

QTEST_GUILESS_MAIN(TestScriptExecutor)
#include "tst_ui_script_executor.moc"
