// The session link as other users and misbehaving clients see it: logins bound
// to the peer's uid, the control socket refused to non-root, the session
// policy answered, bad clients cut off without harm to the others.
#include "SessionClient.h"
#include "TestConfig.h"

#include <QFile>
#include <QJsonDocument>
#include <QTest>

using namespace service_test;

namespace {

// Each client records its events in a file of its own inside the test's configuration directory,
// so clients that live in the same test must be given different names: "good" and "bad" become
// good.events and bad.events.
QString eventsFile(const TestConfig& config, const QString& name)
{
    return config.dir() + QLatin1Char('/') + name + QStringLiteral(".events");
}

// Only the tool's standard output is returned; its exit status and error text are dropped. A run
// that printed nothing therefore gives an empty string, and callers have to notice that from the
// content, as the field count in announcements() does.
QString sessionsListing()
{
    return runCtl({ QStringLiteral("sessions") }).out;
}

} // namespace

// Every test starts its own daemon on its own TestConfig, so no login or session count carries
// over from one test or data row to the next. Qt Test pairs a slot with its _data slot by name and
// runs it once per row.
class TestServiceSessions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void announcements_data();
    void announcements();
    void controlRefusedToOtherUsers_data();
    void controlRefusedToOtherUsers();
    void informationAnswer_data();
    void informationAnswer();
    void badClientCutOff_data();
    void badClientCutOff();
    void nonReaderDoesNotHoldOthers();
    void perUidCap();
};

// Commands in a row are separated by semicolons and sent in order. The log line belongs to the
// last command, so waiting for it also covers those before it. "-" is what the listing shows for a
// session with no user logged in.
void TestServiceSessions::announcements_data()
{
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<QString>("commands");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QString>("listedUser");

    QTest::newRow("own account") << true << QStringLiteral("login nobody")
                                 << QStringLiteral("Login of user nobody (uid 65534)")
                                 << QStringLiteral("nobody");
    QTest::newRow("spoofed login") << true << QStringLiteral("login root")
                                   << QStringLiteral(
                                          "WARNING [MainThread] Refused login of user root from uid 65534")
                                   << QStringLiteral("-");
    // The refused logout must leave the earlier login untouched, which the log alone cannot show;
    // the expected "nobody" in the listing does.
    QTest::newRow("spoofed logout keeps the login")
        << true << QStringLiteral("login nobody;logout root")
        << QStringLiteral("Refused logout of user root from uid 65534") << QStringLiteral("nobody");
    QTest::newRow("own logout") << true << QStringLiteral("login nobody;logout nobody")
                                << QStringLiteral("Logout of user nobody (uid 65534)") << QStringLiteral("-");
    // The client runs as root here, so the log and the listing carry uid 0 next to the announced
    // name alice: the uid comes from the connection, the name from the client.
    QTest::newRow("root may announce anyone")
        << false << QStringLiteral("login alice") << QStringLiteral("Login of user alice (uid 0)")
        << QStringLiteral("alice");
}

void TestServiceSessions::announcements()
{
    QFETCH(bool, asNobody);
    QFETCH(QString, commands);
    QFETCH(QString, logLine);
    QFETCH(QString, listedUser);
    if (!runningAsRoot())
        QSKIP("needs root to run a client as nobody");

    TestConfig config;
    openToOtherUsers(config);
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    SessionClient::Options options;
    options.asNobody = asNobody;
    SessionClient client(daemon.ipcSocket(), eventsFile(config, QStringLiteral("client")), options);
    QVERIFY(client.waitReady());
    for (const QString& command : commands.split(QLatin1Char(';')))
        client.command(command);
    QVERIFY2(daemon.waitForLog(logLine), qPrintable(daemon.log()));

    // Sync with the service: this request is handled after the commands.
    client.command(QStringLiteral("info"));
    QVERIFY(client.waitForFrames(1));
    const QStringList fields = sessionsListing().split(QLatin1Char(' '));
    QCOMPARE(fields.size(), 17);
    QCOMPARE(fields.at(1), asNobody ? QStringLiteral("65534") : QStringLiteral("0"));
    QCOMPARE(fields.at(2), listedUser);
    QCOMPARE(daemon.stop(), 0);
}

void TestServiceSessions::controlRefusedToOtherUsers_data()
{
    QTest::addColumn<bool>("openSocket");
    QTest::addColumn<QString>("error");

    // With the socket's own mode the file system stops nobody; opened up, the
    // service's peer check still does.
    QTest::newRow("socket mode 0600") << false << QStringLiteral("Permission denied");
    // The error text tells which barrier answered: the system's own message when the connection
    // fails, the service's "refused:" once the socket lets the tool through.
    QTest::newRow("socket opened to all") << true << QStringLiteral("refused: permission denied");
}

void TestServiceSessions::controlRefusedToOtherUsers()
{
    QFETCH(bool, openSocket);
    QFETCH(QString, error);
    if (!runningAsRoot())
        QSKIP("needs root to run the tool as nobody");

    TestConfig config;
    openToOtherUsers(config);
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    SessionClient client(daemon.ipcSocket(), eventsFile(config, QStringLiteral("alice")));
    QVERIFY(client.waitReady());
    client.command(QStringLiteral("login alice"));
    QVERIFY(daemon.waitForLog(QStringLiteral("Login of user alice")));
    // The mode can only be changed once the running daemon has created the socket. Connecting to a
    // Unix socket needs write permission on it, hence WriteOther for nobody.
    if (openSocket)
        QVERIFY(QFile::setPermissions(daemon.controlSocket(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther
                | QFileDevice::WriteOther));

    // One command that only reads and one that would act on alice's session are both tried, so the
    // refusal is shown not to depend on the command.
    for (const QStringList& arguments :
        { QStringList { QStringLiteral("sessions") }, QStringList { QStringLiteral("logoff") } }) {
        const CtlResult result = runCtl(arguments, {}, true);
        QCOMPARE(result.status, 1);
        QVERIFY2(result.err.contains(error), qPrintable(result.err));
        QVERIFY(result.out.isEmpty());
    }
    // Checked in the opened row only: with mode 0600 the connection fails in the kernel and the
    // service has nothing to log.
    if (openSocket)
        QVERIFY(daemon.log().contains(QLatin1String("Refused a control connection from uid 65534")));
    // Nothing reached the session.
    client.command(QStringLiteral("info"));
    QVERIFY(client.waitForFrames(1));
    // The one frame so far should be the answer to info. The pause gives a stray logoff frame time
    // to arrive, which would raise the count to 2.
    QTest::qWait(100);
    QCOMPARE(client.frames().size(), 1);
    QCOMPARE(daemon.stop(), 0);
}

void TestServiceSessions::informationAnswer_data()
{
    QTest::addColumn<QStringList>("configLines");
    QTest::addColumn<QString>("expected");

    // A limit that is not configured is left out of the answer rather than sent as 0, so with
    // neither set the object is empty.
    QTest::newRow("nothing configured") << QStringList() << QStringLiteral("{}");
    QTest::newRow("idle only") << QStringList { QStringLiteral("SESSION_MAX_IDLE = 900") }
                               << QStringLiteral(R"({"idle": 900})");
    QTest::newRow("both") << QStringList { QStringLiteral("SESSION_MAX_IDLE = 900"),
        QStringLiteral("SESSION_MAX_TIME = 28800") }
                          << QStringLiteral(R"({"idle": 900, "maxSession": 28800})");
}

void TestServiceSessions::informationAnswer()
{
    QFETCH(QStringList, configLines);
    QFETCH(QString, expected);

    TestConfig config(configLines);
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    SessionClient client(daemon.ipcSocket(), eventsFile(config, QStringLiteral("client")));
    QVERIFY(client.waitReady());
    client.command(QStringLiteral("info"));
    QVERIFY(client.waitForFrames(1));
    const QJsonObject frame = client.frames().first();
    QCOMPARE(frame.value(QLatin1String("kind")).toInt(), 0x05);
    // Both sides are compared as parsed objects, so key order and spacing do not matter, while an
    // extra or missing key fails the row.
    QCOMPARE(frame.value(QLatin1String("payload")).toObject(),
        QJsonDocument::fromJson(expected.toUtf8()).object());
    QCOMPARE(daemon.stop(), 0);
}

// Rows with hello false send their bytes as the first thing the service reads from the client; the
// others pass the greeting first and misbehave afterwards.
void TestServiceSessions::badClientCutOff_data()
{
    QTest::addColumn<bool>("hello");
    QTest::addColumn<QString>("command");

    QTest::newRow("text instead of HELLO")
        << false << QStringLiteral("raw 474554202f20485454502f312e300d0a0d0a");
    QTest::newRow("HELLO of another version") << false << QStringLiteral("raw 000000028002");
    QTest::newRow("frame of length 0") << true << QStringLiteral("raw 00000000");
    QTest::newRow("frame longer than the limit") << true << QStringLiteral("raw 00100002");
    QTest::newRow("unknown request kind") << true << QStringLiteral("frame 99 00");
}

void TestServiceSessions::badClientCutOff()
{
    QFETCH(bool, hello);
    QFETCH(QString, command);

    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    SessionClient good(daemon.ipcSocket(), eventsFile(config, QStringLiteral("good")));
    QVERIFY(good.waitReady());
    good.command(QStringLiteral("login alice"));
    QVERIFY(daemon.waitForLog(QStringLiteral("Login of user alice")));

    SessionClient::Options options;
    options.hello = hello;
    SessionClient bad(daemon.ipcSocket(), eventsFile(config, QStringLiteral("bad")), options);
    QVERIFY(bad.waitReady());
    // With the greeting done, mallory logs in first, so these rows cut off an established session
    // and not just a new connection.
    if (hello) {
        bad.command(QStringLiteral("login mallory"));
        QVERIFY(daemon.waitForLog(QStringLiteral("Login of user mallory")));
    }
    bad.command(command);
    // The close has to be seen before the message is sent, otherwise the bad client could still be
    // counted among the sessions reached.
    QVERIFY(bad.waitClosed());

    const CtlResult result = runCtl({ QStringLiteral("message"), QStringLiteral("still here") });
    QCOMPARE(result.status, 0);
    // Exactly 1 shows both halves: the bad client's session is gone and alice's is still served.
    QCOMPARE(result.out, QStringLiteral("Reached 1 session\n"));
    QVERIFY(good.waitForFrames(1));
    QCOMPARE(good.frames()
                 .first()
                 .value(QLatin1String("payload"))
                 .toObject()
                 .value(QLatin1String("message"))
                 .toString(),
        QStringLiteral("still here"));
    QCOMPARE(daemon.stop(), 0);
}

void TestServiceSessions::nonReaderDoesNotHoldOthers()
{
    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    SessionClient good(daemon.ipcSocket(), eventsFile(config, QStringLiteral("good")));
    SessionClient::Options options;
    options.read = false;
    SessionClient stuck(daemon.ipcSocket(), eventsFile(config, QStringLiteral("stuck")), options);
    QVERIFY(good.waitReady());
    QVERIFY(stuck.waitReady());
    good.command(QStringLiteral("login alice"));
    stuck.command(QStringLiteral("login bob"));
    QVERIFY(daemon.waitForLog(QStringLiteral("Login of user bob")));

    // 1 MB scripts: the stuck session's kernel buffer and its queue in the
    // service fill up after a few; the service then drops it. The next script
    // goes once the good session has read the last: a reader still busy with
    // one 1 MB frame when the next comes has more than the service lets wait
    // too (on a loaded machine the test's reader lags), while a service held
    // by the stuck session would keep every later frame from the good one.
    const QByteArray script = QByteArray(1000 * 1000 - 1, '#') + '\n';
    const int rounds = 12;
    for (int i = 0; i < rounds; ++i) {
        const CtlResult result = runCtl({ QStringLiteral("script"), QStringLiteral("-") }, script);
        QCOMPARE(result.status, 0);
        QVERIFY2(good.waitForFrames(i + 1, 20000), qPrintable(daemon.log()));
    }
    for (const QJsonObject& frame : good.frames()) {
        QCOMPARE(frame.value(QLatin1String("kind")).toInt(), 0x04);
        QCOMPARE(frame.value(QLatin1String("size")).toInt(), script.size());
    }
    QVERIFY(daemon.log().contains(QLatin1String("client does not read its messages")));
    const QString listing = sessionsListing();
    QVERIFY2(listing.contains(QLatin1String(" alice ")) && !listing.contains(QLatin1String(" bob ")),
        qPrintable(listing));
    QCOMPARE(daemon.stop(), 0);
}

void TestServiceSessions::perUidCap()
{
    if (!runningAsRoot())
        QSKIP("needs root to run a client as nobody");
    TestConfig config;
    openToOtherUsers(config);
    Daemon daemon(config);
    QVERIFY2(daemon.start({ QStringLiteral("--max-sessions-per-uid=2") }), qPrintable(daemon.log()));
    SessionClient first(daemon.ipcSocket(), eventsFile(config, QStringLiteral("first")));
    SessionClient second(daemon.ipcSocket(), eventsFile(config, QStringLiteral("second")));
    // Both sessions must be up before the third connects; otherwise any of the three could be the
    // one over the cap of 2.
    QVERIFY(first.waitReady());
    QVERIFY(second.waitReady());
    SessionClient third(daemon.ipcSocket(), eventsFile(config, QStringLiteral("third")));
    QVERIFY(third.waitClosed());
    SessionClient::Options nobody;
    nobody.asNobody = true;
    // Root's uid is already at its cap, yet nobody's first session gets in as the third overall,
    // so the count is kept per uid and not for the service as a whole.
    SessionClient other(daemon.ipcSocket(), eventsFile(config, QStringLiteral("other")), nobody);
    QVERIFY(other.waitReady());
    QCOMPARE(daemon.stop(), 0);
}

// The guiless main runs the tests on a QCoreApplication, so there is an event loop for waits such
// as QTest::qWait without a display.
QTEST_GUILESS_MAIN(TestServiceSessions)
#include "tst_service_sessions.moc"
