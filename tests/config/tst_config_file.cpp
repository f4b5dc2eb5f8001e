/*
 * Writes small configuration files, loads them through Config::fromFile and checks the fields, the
 * warnings or the ConfigError that results. Bad values, lines without a value and a missing file
 * must throw, while an unknown key only adds to the warnings list the caller may pass. The last
 * tests start the built programs with VELMORA_AGENT_CONFIG pointing to a bad or absent file and
 * look at how they exit. The tests share only a temporary directory and can run in any order.
 */
#include "config/Config.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using agent::Config;
using agent::ConfigError;

// Reading the INI file: values, comments, unknown keys, and every kind of bad value.
class TestConfigFile : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    // Stores the content under a new name at each call and returns the path. The counter is
    // static, so no test overwrites another's file; the file is flushed and closed on return,
    // before the caller loads it.
    QString write(const QByteArray& content)
    {
        static int n = 0;
        const QString path = m_dir.filePath(QStringLiteral("agent-%1.conf").arg(++n));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        return path;
    }

private Q_SLOTS:
    void goodFileOverridesDefaults()
    {
        // Each line carries a trap: a comma that must not split the title into a list, truth
        // values in mixed case and a space inside a path.
        const QString path = write("# a comment\n"
                                   "; another comment\n"
                                   "APPLICATION_TITLE = Desk, Agent\n"
                                   "TRAY_MENU_ENABLED = Off\n"
                                   "QT5_USES_FAVICON_FILE = YES\n"
                                   "IPC_PORT = 5000\n"
                                   "SESSION_MAX_IDLE = 600\n"
                                   "LOG_LEVEL = DEBUG\n"
                                   "IPC_SOCKET_DIR = /tmp/velmora sockets\n");
        QStringList warnings;
        const Config c = Config::fromFile(path, &warnings);
        QVERIFY(warnings.isEmpty());
        QCOMPARE(c.APPLICATION_TITLE, QStringLiteral("Desk, Agent"));
        QCOMPARE(c.TRAY_MENU_ENABLED, false);
        QCOMPARE(c.QT5_USES_FAVICON_FILE, true);
        QCOMPARE(c.IPC_PORT, 5000);
        QCOMPARE(c.SESSION_MAX_IDLE, 600);
        // The level is stored in lower case, however it was written.
        QCOMPARE(c.LOG_LEVEL, QStringLiteral("debug"));
        QCOMPARE(c.IPC_SOCKET_DIR, QStringLiteral("/tmp/velmora sockets"));
        // Untouched keys keep their defaults.
        QCOMPARE(c.QT5_THEME_NAME, Config::defaults().QT5_THEME_NAME);
        // Left out of the file, so it stays at its default of 0 although its neighbour
        // SESSION_MAX_IDLE was set.
        QCOMPARE(c.SESSION_MAX_TIME, 0);
    }

    void badValueIsRefused_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("key");
        QTest::newRow("truth value maybe") << QByteArray("TRAY_MENU_ENABLED = maybe") << "TRAY_MENU_ENABLED";
        QTest::newRow("port abc") << QByteArray("IPC_PORT = abc") << "IPC_PORT";
        QTest::newRow("port 0") << QByteArray("IPC_PORT = 0") << "IPC_PORT";
        // The highest port number is 65535.
        QTest::newRow("port too large") << QByteArray("IPC_PORT = 70000") << "IPC_PORT";
        QTest::newRow("negative seconds") << QByteArray("SESSION_MAX_TIME = -5") << "SESSION_MAX_TIME";
        QTest::newRow("fractional seconds") << QByteArray("SESSION_MAX_IDLE = 1.5") << "SESSION_MAX_IDLE";
        QTest::newRow("unknown log level") << QByteArray("LOG_LEVEL = chatty") << "LOG_LEVEL";
        // Zero is refused here but not everywhere: SESSION_MAX_TIME has 0 as its default.
        QTest::newRow("grace 0") << QByteArray("SESSION_BACKSTOP_GRACE = 0") << "SESSION_BACKSTOP_GRACE";
        QTest::newRow("backstop maybe") << QByteArray("SESSION_BACKSTOP = maybe") << "SESSION_BACKSTOP";
    }
    // Throwing is not enough: the message must name both the file and the key, so that whoever
    // reads it can find the line. No warnings list is passed, which fromFile allows.
    void badValueIsRefused()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, key);
        const QString path = write(line + '\n');
        try {
            Config::fromFile(path);
            QFAIL("a bad value was accepted");
        } catch (const ConfigError& e) {
            const QString message = QString::fromUtf8(e.what());
            QVERIFY2(message.contains(path), qPrintable(message));
            QVERIFY2(message.contains(key), qPrintable(message));
        }
    }

    void unknownKeyIsOnlyAWarning()
    {
        // The unknown key comes first to show that reading goes on after it: the port on the next
        // line must still arrive.
        const QString path = write("NO_SUCH_KEY = 1\nIPC_PORT = 5001\n");
        QStringList warnings;
        const Config c = Config::fromFile(path, &warnings);
        QCOMPARE(c.IPC_PORT, 5001);
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings.first().contains(QLatin1String("NO_SUCH_KEY")));
    }

    // Values are text as written: nothing in them is deserialized.
    void valuesAreNeverInterpreted()
    {
        // The doubled backslashes are C++ escapes; the file holds single ones, and they must come
        // back unchanged. QSettings would decode @Variant(...) into an object. Surrounding quotes
        // are removed, but the comma between them stays part of the text.
        const QString path = write("[General]\n"
                                   "APPLICATION_TITLE = @Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x10)\n"
                                   "ORGANIZATION_NAME = \"Velmora, Inc.\"\n");
        const Config c = Config::fromFile(path);
        QCOMPARE(c.APPLICATION_TITLE, QStringLiteral("@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x10)"));
        QCOMPARE(c.ORGANIZATION_NAME, QStringLiteral("Velmora, Inc."));
    }

    void agentLogFileExpandsUserAndHome_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("home and user") << "%h/.cache/agent-%u.log"
                                       << "/home/ann/.cache/agent-ann.log";
        // The pattern is read once from left to right: %% gives a percent sign, and the u after it
        // is then plain text, so the result is a%u and not aann or a%ann. An unknown %x and a lone
        // % at the end stay as written.
        QTest::newRow("percent") << "/var/log/a%%u-%x%"
                                 << "/var/log/a%u-%x%";
    }
    void agentLogFileExpandsUserAndHome()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, expected);
        // The pattern is set on the field directly, so no file is involved: expansion happens when
        // agentLogFile is called, with the user and home given there.
        Config c = Config::defaults();
        c.AGENT_LOG_FILE = pattern;
        QCOMPARE(c.agentLogFile(QStringLiteral("ann"), QStringLiteral("/home/ann")), expected);
    }

    void lineWithoutValueIsAnError()
    {
        // There is no equals sign, so the line is neither a setting nor a comment and must not be
        // skipped silently.
        QVERIFY_EXCEPTION_THROWN(Config::fromFile(write("IPC_PORT 5000\n")), ConfigError);
    }

    // The path is never created. A file asked for by name must exist; falling back to the defaults
    // would hide a mistyped path.
    void missingNamedFileIsAnError()
    {
        QVERIFY_EXCEPTION_THROWN(
            Config::fromFile(m_dir.filePath(QStringLiteral("absent.conf"))), ConfigError);
    }

    void everyKeyRoundTripsThroughItsText()
    {
        // Goes through Config::keys(), so a key added there is covered without changing this test.
        // It fails if the key's default text cannot be read back, or if fromFile does not know the
        // key and warns.
        const Config defaults = Config::defaults();
        QByteArray content;
        for (const QString& key : Config::keys())
            content += key.toUtf8() + " = " + defaults.valueText(key).toUtf8() + '\n';
        QStringList warnings;
        const Config c = Config::fromFile(write(content), &warnings);
        QVERIFY(warnings.isEmpty());
        for (const QString& key : Config::keys())
            QCOMPARE(c.valueText(key), defaults.valueText(key));
    }

    // From outside: a bad value stops a program before its first log line,
    // with one line on standard error and status 1.
    void programStopsOnBadValue_data()
    {
        // The arguments ask for little, and even --version must fail: the configuration is read
        // before the request is answered.
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("tray agent") << "VelmoraAgentUser" << QStringList { QStringLiteral("--version") };
        QTest::newRow("daemon") << "VelmoraAgentDaemon" << QStringList();
        QTest::newRow("control tool") << "velmora-agentctl" << QStringList { QStringLiteral("sessions") };
    }
    void programStopsOnBadValue()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QProcess p;
        // Starts from the caller's environment and adds one variable, so the program still finds
        // whatever else it needs there.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELMORA_AGENT_CONFIG"), write("TRAY_MENU_ENABLED = maybe\n"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(VELMORA_BUILD_DIR "/bin/") + program, arguments);
        // Also false if the program could not be started, so a missing binary fails here.
        QVERIFY(p.waitForFinished(10000));
        // Checked before the exit code, which means nothing after a crash.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 1);
        // Without trimming, the final newline would give a second, empty element. Empty output
        // also counts as one element, so the check for the key below is what proves that something
        // was printed.
        const QList<QByteArray> lines = p.readAllStandardError().trimmed().split('\n');
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains("TRAY_MENU_ENABLED"), lines.first().constData());
        QVERIFY(!lines.first().contains("Initializing"));
    }

    void namedFileMissingStopsProgram()
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELMORA_AGENT_CONFIG"), m_dir.filePath(QStringLiteral("absent.conf")));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(VELMORA_BUILD_DIR "/bin/VelmoraAgentUser"), { QStringLiteral("--version") });
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), 1);
    }
};

// Nothing here needs a window, so the tests run without a display.
QTEST_GUILESS_MAIN(TestConfigFile)
#include "tst_config_file.moc"
