// The service as systemd and the admins' group see it: the sd_notify
// protocol on a test NOTIFY_SOCKET (READY=1 once the sockets exist, watchdog
// pings, RELOADING=1 / READY=1 around SIGHUP, STOPPING=1), and CONTROL_GROUP:
// its members may use velmora-agentctl, anyone else is refused by the kernel
// (socket mode) and by the service (peer credentials), with rate-limited log lines.
#include "Daemon.h"
#include "DatagramSocket.h"
#include "SessionClient.h"
#include "TestConfig.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace service_test;

namespace {

// A Unix datagram socket as systemd binds it for NOTIFY_SOCKET.
class NotifySocket
{
public:
    explicit NotifySocket(const QString& path)
        : m_socket(path)
    { }

    bool bound() const { return m_socket.bound(); }
    QByteArray next(int timeoutMs = 5000) { return m_socket.next(timeoutMs); }

    // Skips datagrams until one holds line; false when none did in time.
    bool waitFor(const QByteArray& line, QList<QByteArray>* seen = nullptr)
    {
        for (int i = 0; i < 100; ++i) {
            const QByteArray datagram = next();
            if (datagram.isEmpty())
                return false;
            if (seen)
                seen->append(datagram);
            if (datagram.split('\n').contains(line))
                return true;
        }
        return false;
    }

private:
    DatagramSocket m_socket;
};

} // namespace

class TestServiceAdmin : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readinessAndWatchdog();
    void controlGroup();
    void memberNeverReachesRoot_data();
    void memberNeverReachesRoot();
    void memberTextEscapedInLog_data();
    void memberTextEscapedInLog();
};

void TestServiceAdmin::readinessAndWatchdog()
{
    TestConfig config;
    Daemon daemon(config);
    NotifySocket notify(config.dir() + QStringLiteral("/notify"));
    QVERIFY(notify.bound());
    qputenv("NOTIFY_SOCKET", QFile::encodeName(config.dir() + QStringLiteral("/notify")));
    qputenv("WATCHDOG_USEC", "200000");
    const bool started = daemon.start();
    qunsetenv("NOTIFY_SOCKET");
    qunsetenv("WATCHDOG_USEC");
    QVERIFY2(started, qPrintable(daemon.log()));

    QList<QByteArray> seen;
    QVERIFY2(notify.waitFor("READY=1", &seen), seen.join('|').constData());
    // Nothing before READY=1 said it was ready, and by then both sockets listen.
    QCOMPARE(seen.size(), 1);
    QVERIFY(QFileInfo(daemon.ipcSocket()).exists() && QFileInfo(daemon.controlSocket()).exists());
    // Pings every 100 ms, from the event loop.
    for (int i = 0; i < 3; ++i)
        QVERIFY(notify.waitFor("WATCHDOG=1"));

    ::kill(pid_t(daemon.pid()), SIGHUP);
    QVERIFY(notify.waitFor("RELOADING=1"));
    QVERIFY(notify.waitFor("READY=1"));
    QVERIFY(daemon.waitForLog(QStringLiteral("Session policies reloaded")));

    ::kill(pid_t(daemon.pid()), SIGTERM);
    QVERIFY(notify.waitFor("STOPPING=1"));
    QCOMPARE(daemon.waitForExit(), 0);
}

void TestServiceAdmin::controlGroup()
{
    if (!runningAsRoot())
        QSKIP("needs root to run the tool as nobody");
    // Group daemon (gid 1 on Debian) stands for the helpdesk's group; nobody is not in it.
    const group* helpdesk = ::getgrnam("daemon");
    QVERIFY(helpdesk);
    const gid_t gid = helpdesk->gr_gid;
    TestConfig config({ QStringLiteral("CONTROL_GROUP = daemon") });
    openToOtherUsers(config);
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));

    struct stat st = {};
    QCOMPARE(::stat(QFile::encodeName(daemon.controlSocket()).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0660));
    QCOMPARE(st.st_gid, gid);

    // A member, by a supplementary group: accepted, for every command.
    const QStringList member { QStringLiteral("--groups=daemon") };
    const CtlResult sessions
        = ctlAsNobody(config, member, { QStringLiteral("--json"), QStringLiteral("sessions") });
    QVERIFY2(sessions.status == 0, qPrintable(sessions.err));
    QVERIFY(QJsonDocument::fromJson(sessions.out.toUtf8()).isArray());
    const CtlResult message
        = ctlAsNobody(config, member, { QStringLiteral("message"), QStringLiteral("hello") });
    QVERIFY2(message.status == 0, qPrintable(message.err));
    QCOMPARE(message.out, QStringLiteral("Reached 0 sessions\n"));

    // Not a member: the socket's mode keeps it out...
    const QStringList stranger { QStringLiteral("--clear-groups") };
    CtlResult refused = ctlAsNobody(config, stranger, { QStringLiteral("sessions") });
    QCOMPARE(refused.status, 1);
    QVERIFY2(refused.err.contains(QLatin1String("Permission denied")), qPrintable(refused.err));
    // ...and so does the service where the mode would let it in.
    QVERIFY(QFile::setPermissions(daemon.controlSocket(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther | QFileDevice::WriteOther));
    refused = ctlAsNobody(config, stranger, { QStringLiteral("--json"), QStringLiteral("logoff") });
    QCOMPARE(refused.status, 1);
    QCOMPARE(QJsonDocument::fromJson(refused.out.toUtf8()).object().value(QLatin1String("error")).toString(),
        QStringLiteral(
            "the agent service refused: permission denied: the control socket is for root and group "
            "daemon only"));
    QVERIFY(daemon.waitForLog(QStringLiteral("Refused a control connection from uid 65534")));

    // A stranger knocking fast fills no log: a few lines, then a count.
    QProcess knocker;
    knocker.start(QStringLiteral("setpriv"),
        { QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
            QStringLiteral("--clear-groups"), QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
            QStringLiteral("import socket, sys\n"
                           "for _ in range(40):\n"
                           "    s = socket.socket(socket.AF_UNIX)\n"
                           "    s.connect(sys.argv[1])\n"
                           "    s.sendall(b'\\0\\0\\0\\2\\x80\\x01')\n"
                           "    while s.recv(4096): pass\n"
                           "    s.close()\n"),
            daemon.controlSocket() });
    QVERIFY(knocker.waitForFinished(30000));
    QCOMPARE(knocker.exitCode(), 0);
    QTest::qWait(1100);
    ctlAsNobody(config, stranger, { QStringLiteral("sessions") }); // the next line reports the count
    QVERIFY(daemon.waitForLog(QStringLiteral("suppressed")));
    const int lines = daemon.log().count(QLatin1String("Refused a control connection from uid 65534"));
    QVERIFY2(lines >= 2 && lines < 20, qPrintable(daemon.log()));
    QCOMPARE(daemon.stop(), 0);
}

// A member of CONTROL_GROUP is not root: nothing of theirs reaches a session
// of uid 0 or changes root's policy, and scripts need CONTROL_GROUP_SCRIPTS.
// Root's and nobody's sessions are logged in while a member sends; root's
// announces root, or another user's name (a root tray agent may announce any).
void TestServiceAdmin::memberNeverReachesRoot_data()
{
    QTest::addColumn<bool>("scriptsAllowed");
    QTest::addColumn<QString>("rootAnnounces"); // the user the uid-0 connection logs in as
    QTest::addColumn<QStringList>("arguments"); // FILE stands for a script file
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("expected"); // the JSON reply, or what the error says

    const auto words = [](const char* text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); };
    const QString root = QStringLiteral("root");
    const QString alice = QStringLiteral("alice");
    const QString skippedRoot = QStringLiteral(R"({"reached": 1, "skipped": 1})");
    const QString skippedOnly = QStringLiteral(R"({"reached": 0, "skipped": 1})");
    QTest::newRow("script to root") << true << root << words("script --user root FILE") << 1
                                    << QStringLiteral("(uid 0) are for root only");
    QTest::newRow("script without CONTROL_GROUP_SCRIPTS")
        << false << root << words("script FILE") << 1 << QStringLiteral("may not send scripts");
    QTest::newRow("script to everyone") << true << root << words("script FILE") << 0 << skippedRoot;
    QTest::newRow("message to everyone") << false << root << words("message hello") << 0 << skippedRoot;
    QTest::newRow("logoff of root") << false << root << words("logoff --user root") << 1
                                    << QStringLiteral("(uid 0) are for root only");
    QTest::newRow("logoff of everyone") << false << root << words("logoff") << 0 << skippedRoot;
    QTest::newRow("policy for root") << false << root << words("policy --user root --idle 1") << 1
                                     << QStringLiteral("(uid 0) are for root only");
    QTest::newRow("policy for everyone")
        << false << root << words("policy --idle 1 --max-session 5") << 0 << skippedRoot;
    QTest::newRow("message to uid 0 announcing alice")
        << false << alice << words("message --user alice hello") << 0 << skippedOnly;
    QTest::newRow("script to uid 0 announcing alice")
        << true << alice << words("script --user alice FILE") << 0 << skippedOnly;
}

void TestServiceAdmin::memberNeverReachesRoot()
{
    QFETCH(bool, scriptsAllowed);
    QFETCH(QString, rootAnnounces);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, expected);
    if (!runningAsRoot())
        QSKIP("needs root to run the tool as nobody");

    TestConfig config({ QStringLiteral("CONTROL_GROUP = daemon"),
        QStringLiteral("CONTROL_GROUP_SCRIPTS = %1").arg(QLatin1String(scriptsAllowed ? "true" : "false")) });
    openToOtherUsers(config);
    const QString scriptPath = config.dir() + QStringLiteral("/script.sh");
    QFile script(scriptPath);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("id\n");
    script.close();
    QFile::setPermissions(scriptPath, QFileDevice::ReadOwner | QFileDevice::ReadOther);
    arguments.replaceInStrings(QRegularExpression(QStringLiteral("^FILE$")), scriptPath);
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));

    SessionClient root(daemon.ipcSocket(), config.dir() + QStringLiteral("/root.events"));
    SessionClient::Options asNobody;
    asNobody.asNobody = true;
    SessionClient nobody(daemon.ipcSocket(), config.dir() + QStringLiteral("/nobody.events"), asNobody);
    QVERIFY(root.waitReady() && nobody.waitReady());
    root.command(QStringLiteral("login ") + rootAnnounces);
    nobody.command(QStringLiteral("login nobody"));
    QVERIFY(daemon.waitForLog(QStringLiteral("Login of user %1 (uid 0)").arg(rootAnnounces)));
    QVERIFY(daemon.waitForLog(QStringLiteral("Login of user nobody")));

    const CtlResult sent = ctlAsNobody(
        config, { QStringLiteral("--groups=daemon") }, QStringList { QStringLiteral("--json") } + arguments);
    QCOMPARE(sent.status, status);
    const QJsonObject reply = QJsonDocument::fromJson(sent.out.toUtf8()).object();
    if (status == 0)
        QCOMPARE(reply, QJsonDocument::fromJson(expected.toUtf8()).object());
    else
        QVERIFY2(reply.value(QLatin1String("error")).toString().contains(expected), qPrintable(sent.out));

    // What reached nobody has been written before the reply; root got nothing.
    if (reply.value(QLatin1String("reached")).toInt() > 0)
        QVERIFY(nobody.waitForFrames(1));
    root.command(QStringLiteral("info"));
    QVERIFY(root.waitForFrames(1));
    QTest::qWait(200);
    const QList<QJsonObject> rootFrames = root.frames();
    QCOMPARE(rootFrames.size(), 1); // the answer to its own request only
    QCOMPARE(rootFrames.first().value(QLatin1String("kind")).toInt(), 0x05);
    QVERIFY2(!rootFrames.first().value(QLatin1String("payload")).toObject().contains(QLatin1String("idle")),
        "root was sent a member's idle limit");

    // Root's policy stays what it was, whatever a member set for everyone.
    const CtlResult rootPolicy = runCtl({ QStringLiteral("--json"), QStringLiteral("policy"),
        QStringLiteral("--show"), QStringLiteral("--user"), QStringLiteral("root") });
    const QJsonObject shown = QJsonDocument::fromJson(rootPolicy.out.toUtf8()).object();
    QCOMPARE(shown.value(QLatin1String("idle")).toObject().value(QLatin1String("seconds")).toInt(), 0);
    QCOMPARE(shown.value(QLatin1String("max_session")).toObject().value(QLatin1String("seconds")).toInt(), 0);
    QCOMPARE(daemon.stop(), 0);
}

// A member's words reach the service's log escaped: a --user carrying a
// newline, a whole false line and a terminal escape stays on its one line.
void TestServiceAdmin::memberTextEscapedInLog_data()
{
    QTest::addColumn<QStringList>("arguments"); // USER stands for the forged name
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("logged"); // the start of the line it must be on
    const auto words = [](const char* text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); };
    QTest::newRow("sent") << words("message --user USER hello") << 0
                          << QStringLiteral("Control: message for x\\x0a2026-01-01");
    QTest::newRow("refused") << words("policy --user USER --idle 60") << 1
                             << QStringLiteral("Control: refused a request: the user name 'x\\x0a2026-01-01");
}

void TestServiceAdmin::memberTextEscapedInLog()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, logged);
    if (!runningAsRoot())
        QSKIP("needs root to run the tool as nobody");
    TestConfig config({ QStringLiteral("CONTROL_GROUP = daemon") });
    openToOtherUsers(config);
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    const QString forged = QStringLiteral(
        "x\n2026-01-01 00:00:00.000 INFO [MainThread] Control: logoff for root reached 1\x1b[2J");
    arguments.replaceInStrings(QRegularExpression(QStringLiteral("^USER$")), forged);
    const CtlResult sent = ctlAsNobody(config, { QStringLiteral("--groups=daemon") }, arguments);
    QVERIFY2(sent.status == status, qPrintable(sent.err));
    QVERIFY2(daemon.waitForLog(logged), qPrintable(daemon.log()));
    const QString log = daemon.log();
    QVERIFY2(!log.contains(QStringLiteral("\n2026-01-01 00:00:00.000")), qPrintable(log));
    QVERIFY2(!log.contains(QChar(0x1b)), qPrintable(log));
    QCOMPARE(daemon.stop(), 0);
}

QTEST_GUILESS_MAIN(TestServiceAdmin)
#include "tst_service_admin.moc"
