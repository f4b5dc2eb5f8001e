// VelmoraAgentDaemon from outside: exit statuses, its arguments, the socket
// folder and modes, orderly stop on signals, a stale socket after a kill -9.
#include "SessionClient.h"
#include "TestConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

using namespace service_test;

// Runs the real service as a child process and judges it by what shows from outside: exit status,
// stderr or log text, and the files in its socket folder. Runs that must fail to start use a plain
// QProcess and wait for its end, while those that must serve go through Daemon, with a
// SessionClient as proof that connections are answered. Every test builds its own TestConfig
// before the process that uses it, so no state passes between tests and the configuration outlives
// the Daemon object.
class TestServiceDaemon : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cannotStart_data();
    void cannotStart();
    void stopsInOrder_data();
    void stopsInOrder();
    void socketModes();
    void secondServiceRefused();
    void staleSocketAfterKill();
};

// An empty blocker leaves the folder alone, "@nobody" gives the socket folder away, and anything
// else is a path below config.dir().
void TestServiceDaemon::cannotStart_data()
{
    QTest::addColumn<QStringList>("configLines");
    QTest::addColumn<QString>("blocker"); // a file put where the service needs a folder or a socket
    QTest::addColumn<QString>("report");

    // procfs lets no one create folders, root included, so this row also fails to start when the
    // tests run as root.
    QTest::newRow("socket folder not creatable")
        << QStringList { QStringLiteral("IPC_SOCKET_DIR = /proc/velmora-no-such/sock") } << QString()
        << QStringLiteral("cannot create the socket folder /proc/velmora-no-such/sock");
    QTest::newRow("socket folder is a file")
        << QStringList() << QStringLiteral("sock") << QStringLiteral("is not a folder");
    QTest::newRow("a file in place of the socket") << QStringList() << QStringLiteral("sock/ipc-43910.sock")
                                                   << QStringLiteral("exists and is not a socket");
    QTest::newRow("socket folder of another user")
        << QStringList() << QStringLiteral("@nobody") << QStringLiteral("belongs to uid 65534");
    // Only the key is looked for, so the wording around it may change.
    QTest::newRow("unreadable configuration value")
        << QStringList { QStringLiteral("IPC_PORT = abc") } << QString() << QStringLiteral("IPC_PORT");
}

void TestServiceDaemon::cannotStart()
{
    QFETCH(QStringList, configLines);
    QFETCH(QString, blocker);
    QFETCH(QString, report);

    TestConfig config;
    // Written after TestConfig has read the file: some lines are meant to be unreadable.
    QFile conf(config.path());
    QVERIFY(conf.open(QIODevice::Append));
    conf.write(configLines.join(QLatin1Char('\n')).toUtf8() + '\n');
    conf.close();
    if (blocker == QLatin1String("@nobody")) {
        if (!runningAsRoot())
            QSKIP("needs root to give the folder away");
        QCOMPARE(::chown(QFile::encodeName(config.socketDir()).constData(), 65534, 65534), 0);
    } else if (!blocker.isEmpty()) {
        const QString path = config.dir() + QLatin1Char('/') + blocker;
        // "sock" is a folder that must go before a file can take its name. "sock/ipc-43910.sock"
        // is no folder, so it skips this and the file lands inside the socket folder.
        if (QFileInfo(path).isDir())
            QVERIFY(QDir(path).removeRecursively());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QProcess daemon;
    daemon.start(binary(QStringLiteral("VelmoraAgentDaemon")), {});
    // A service that starts after all keeps running and fails here after 10 s.
    QVERIFY(daemon.waitForFinished(10000));
    // Checked first, since an exit code means nothing after a crash.
    QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
    QCOMPARE(daemon.exitCode(), 1);
    const QString err = QString::fromUtf8(daemon.readAllStandardError());
    QVERIFY2(err.contains(report), qPrintable(err));
}

void TestServiceDaemon::stopsInOrder_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("signalNumber");

    QTest::newRow("SIGTERM, no arguments") << QStringList() << int(SIGTERM);
    QTest::newRow("SIGINT, no arguments") << QStringList() << int(SIGINT);
    // Not --help or --version: the service answers those itself and ends.
    QTest::newRow("SIGTERM, arguments the launcher ignores") << QStringList {
        QStringLiteral("--no-such-option"), QStringLiteral("-v"), QStringLiteral("extra words")
    } << int(SIGTERM);
}

void TestServiceDaemon::stopsInOrder()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, signalNumber);

    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(arguments), qPrintable(daemon.log()));
    // Connected before the signal, so that the stop has an open connection to close.
    SessionClient client(daemon.ipcSocket(), config.dir() + QStringLiteral("/client.events"));
    QVERIFY(client.waitReady());
    // Where the service listens is the first thing an admin looks for.
    QVERIFY2(
        daemon.log().contains(QStringLiteral("INFO [MainThread] Agent service listening on %1 (control: %2)")
                                  .arg(daemon.ipcSocket(), daemon.controlSocket())),
        qPrintable(daemon.log()));
    client.command(QStringLiteral("login alice"));
    QVERIFY(daemon.waitForLog(QStringLiteral("Login of user alice")));
    client.command(QStringLiteral("logout alice"));
    // Waiting for this line keeps the signal from overtaking the logout.
    QVERIFY(daemon.waitForLog(QStringLiteral("INFO [MainThread] Logout of user alice (uid 0), session ")));

    QCOMPARE(daemon.stop(signalNumber), 0);
    QVERIFY(client.waitClosed());
    QVERIFY(!QFileInfo::exists(daemon.ipcSocket()));
    QVERIFY(!QFileInfo::exists(daemon.controlSocket()));
    QVERIFY(daemon.log().contains(QLatin1String("Agent service stopped")));
}

void TestServiceDaemon::socketModes()
{
    TestConfig config;
    // With the folder gone the service has to create it, so the mode checked below is the one it
    // sets itself.
    QVERIFY(QDir(config.socketDir()).removeRecursively());
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));

    const struct
    {
        QString path;
        mode_t type;
        mode_t mode;
    } expected[] = { { config.socketDir(), S_IFDIR, 0755 }, { daemon.ipcSocket(), S_IFSOCK, 0666 },
        { daemon.controlSocket(), S_IFSOCK, 0600 } };
    for (const auto& e : expected) {
        struct stat st = {};
        // lstat does not follow links, so a symlink to a proper socket would fail the type check.
        QVERIFY2(::lstat(QFile::encodeName(e.path).constData(), &st) == 0, qPrintable(e.path));
        QCOMPARE(st.st_mode & S_IFMT, e.type);
        // 07777 takes in the setuid, setgid and sticky bits: a folder with mode 01755 would fail
        // against 0755.
        QCOMPARE(st.st_mode & 07777, e.mode);
        QCOMPARE(st.st_uid, ::geteuid());
    }
    QCOMPARE(daemon.stop(), 0);
}

void TestServiceDaemon::secondServiceRefused()
{
    TestConfig config;
    Daemon first(config);
    QVERIFY2(first.start(), qPrintable(first.log()));

    // Started while the first one runs on the same configuration, so both want the same sockets.
    QProcess second;
    second.start(binary(QStringLiteral("VelmoraAgentDaemon")), {});
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(QString::fromUtf8(second.readAllStandardError()).contains(QLatin1String("already running")));

    // The first one still serves, its socket untouched.
    SessionClient client(first.ipcSocket(), config.dir() + QStringLiteral("/client.events"));
    QVERIFY(client.waitReady());
    QCOMPARE(first.stop(), 0);
}

void TestServiceDaemon::staleSocketAfterKill()
{
    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    // SIGKILL cannot be caught, so no cleanup runs and stop gives -1 in place of an exit code.
    QCOMPARE(daemon.stop(SIGKILL), -1);
    // Without a leftover socket the restart below would prove nothing, as binding to a path that
    // exists is what fails.
    QVERIFY(QFileInfo::exists(daemon.ipcSocket()));

    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    SessionClient client(daemon.ipcSocket(), config.dir() + QStringLiteral("/client.events"));
    QVERIFY(client.waitReady());
    QCOMPARE(runCtl({ QStringLiteral("sessions") }).status, 0);
    QCOMPARE(daemon.stop(), 0);
}

// Gives the tests a QCoreApplication, so they need no display.
QTEST_GUILESS_MAIN(TestServiceDaemon)
#include "tst_service_daemon.moc"
