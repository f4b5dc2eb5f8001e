// Messages that must be read, end to end: the real service, the admin's tool
// and sessions played by peer_tool.py. The tray agent's own button is tested
// in tests/ui and on the test desktop (tst_endtoend_message_ack).
#include "AuditRecords.h"
#include "FakeLogindProcess.h"
#include "LogindStage.h"
#include "MessageSupport.h"
#include "TestConfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace service_test;

// Drives a real daemon with the command line tool and scripted sessions, and checks what becomes
// of messages that ask for a confirmation or are kept for later logins. Each test has its own
// configuration, so message histories and audit records don't carry over from one test to the
// next. The usual path is: start the daemon, log a session in, send a message, wait for its frame,
// take the id from that frame and confirm it. The outcome is then read from the tool's exit status
// and text, the daemon's log, the JSON list of messages and the audit records. Waiting for a log
// line or a frame between steps is what fixes their order across the processes.
class TestMessageAck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void waitEndsWhenEverySessionConfirmed();
    void waitTimesOutNamingTheSession();
    void waitCountsOnlyTheSessionsItReached();
    void confirmationsThatDoNotCount();
    void keptMessageReachesALaterLoginOnce();
    void keptMessageOncePerLogindSession();
    void membersKeptMessageNeverReachesRoot();
    void usageErrors_data();
    void usageErrors();
};

void TestMessageAck::waitEndsWhenEverySessionConfirmed()
{
    // Declared before the daemon so that it is destroyed after it: the directory still exists for
    // as long as the daemon may write its metrics there.
    QTemporaryDir metricsDir;
    const QString metricsPath = metricsDir.filePath(QStringLiteral("velmora.prom"));
    TestConfig config({ QStringLiteral("METRICS_FILE = ") + metricsPath });
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    SessionClient alice(daemon.ipcSocket(), config.dir() + QStringLiteral("/alice.events"));
    SessionClient bob(daemon.ipcSocket(), config.dir() + QStringLiteral("/bob.events"));
    QVERIFY(alice.waitReady() && bob.waitReady());
    alice.command(QStringLiteral("login alice"));
    bob.command(QStringLiteral("login bob"));
    QVERIFY(daemon.waitForLog(QStringLiteral("Login of user bob")));

    // The tool runs in the background here, unlike with runCtl, because the test has to confirm
    // while the tool is still waiting.
    CtlProcess ctl({ QStringLiteral("message"), QStringLiteral("--ack"), QStringLiteral("--wait"),
        QStringLiteral("20"), QStringLiteral("Server restarts at noon") });
    QVERIFY(alice.waitForFrames(1) && bob.waitForFrames(1));
    const QJsonObject payload = alice.frames().first().value(QLatin1String("payload")).toObject();
    QCOMPARE(payload.value(QLatin1String("ack")), QJsonValue(true));
    const QString id = lastMessageId(alice);
    QVERIFY(!id.isEmpty());
    // One send has one id, shared by the sessions it reached, so a confirmation is told apart by
    // its session and not by its id.
    QCOMPARE(lastMessageId(bob), id);

    confirm(alice, id);
    // Without this wait the check below would prove little: the tool might still be running only
    // because alice's confirmation hadn't been handled yet.
    QVERIFY(daemon.waitForLog(QStringLiteral("Message %1 confirmed by user alice").arg(id)));
    // One of two: the admin still waits.
    QVERIFY(!ctl.process.waitForFinished(300));
    // The time is only printed. The limit that can fail the test is the 5 s given to finish, well
    // below the 20 s the tool was told to wait.
    QElapsedTimer lastConfirmation;
    lastConfirmation.start();
    confirm(bob, id);
    QCOMPARE(ctl.finish(5000), 0);
    qInfo("the wait ended %lld ms after the last confirmation was sent", lastConfirmation.elapsed());
    QCOMPARE(ctl.out(), QStringLiteral("Confirmed by 2 session(s)\n"));

    const QJsonArray messages = messagesJson();
    QCOMPARE(messages.size(), 1);
    const QJsonObject message = messages.first().toObject();
    QCOMPARE(message.value(QLatin1String("id")).toString(), id);
    // The tool is a child of this test and runs under the same uid, so the recorded caller must be
    // the test's own effective uid.
    QCOMPARE(message.value(QLatin1String("caller_uid")).toInt(), int(::geteuid()));
    const QJsonArray deliveries = message.value(QLatin1String("deliveries")).toArray();
    QCOMPARE(deliveries.size(), 2);
    // toString gives an empty string for a null or missing value, so a delivery without either
    // time fails here.
    for (const QJsonValue& d : deliveries) {
        QVERIFY(!d.toObject().value(QLatin1String("delivered")).toString().isEmpty());
        QVERIFY(!d.toObject().value(QLatin1String("confirmed")).toString().isEmpty());
    }

    const QList<QJsonObject> sent = auditRecords(config, QStringLiteral("message"));
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().value(QLatin1String("caller_uid")).toInt(), int(::geteuid()));
    QCOMPARE(sent.first().value(QLatin1String("ack")), QJsonValue(true));
    // One record per confirming session, against one for the send. Alice's comes first because the
    // daemon had logged her confirmation before bob's was sent.
    const QList<QJsonObject> confirmed = auditRecords(config, QStringLiteral("message_confirmed"));
    QCOMPARE(confirmed.size(), 2);
    QCOMPARE(confirmed.first().value(QLatin1String("user")).toString(), QStringLiteral("alice"));
    QCOMPARE(confirmed.first().value(QLatin1String("id")).toString(), id);

    // Opens the file anew on each call. A file that can't be opened yet counts as empty text, so
    // the polling below goes on instead of failing.
    const auto metrics = [&metricsPath] {
        QFile file(metricsPath);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    // The macro evaluates the expression again until it holds or 5 s have passed, since the file
    // may lag behind the confirmations. The newline in the pattern keeps a count of 20 from
    // passing as 2.
    QTRY_VERIFY_WITH_TIMEOUT(
        metrics().contains(QStringLiteral("velmora_agent_messages_total{state=\"acknowledged\"} 2\n")), 5000);
}

// Covers a wait that ends without its confirmation in two ways: the time runs out, or the waiting
// tool is killed.
void TestMessageAck::waitTimesOutNamingTheSession()
{
    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    const auto session = loggedIn(daemon, config, QStringLiteral("alice"), QStringLiteral("alice"));
    QVERIFY(session);
    SessionClient& alice = *session;

    CtlProcess ctl({ QStringLiteral("message"), QStringLiteral("--user"), QStringLiteral("alice"),
        QStringLiteral("--ack"), QStringLiteral("--wait"), QStringLiteral("2"),
        QStringLiteral("Please read") });
    // Status 3 sets a timeout apart from 0, when the sessions confirmed, and from 2, which
    // usageErrors expects for bad arguments. The 10 s leave ample room beyond the 2 s wait.
    QCOMPARE(ctl.finish(10000), 3);
    const QString out = ctl.out();
    QVERIFY2(out.startsWith(QStringLiteral("Confirmed by 0 session(s)\n")), qPrintable(out));
    // The multiline option lets ^ and $ match at each line, so the row is found below the count.
    // "Not confirmed: 12 alice -" would match.
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^Not confirmed: \\d+ alice -$"), QRegularExpression::MultilineOption)
                 .match(out)
                 .hasMatch(),
        qPrintable(out));
    // A confirmation after the time is still recorded.
    confirm(alice, lastMessageId(alice));
    QVERIFY(daemon.waitForLog(QStringLiteral("confirmed by user alice")));
    const QString listed = runCtl({ QStringLiteral("messages") }).out;
    // The last pattern wants a four-digit year after "confirmed", so a delivery without a
    // confirmation time can't match.
    for (const char* row : { "^1 \\S+ caller root \\(uid 0\\) to alice level info ack$",
             "^  text \"Please read\"$", "^  \\d+ alice - delivered \\S+ confirmed \\d{4}-\\S+$" })
        QVERIFY2(QRegularExpression(QLatin1String(row), QRegularExpression::MultilineOption)
                     .match(listed)
                     .hasMatch(),
            qPrintable(listed));

    // An admin who stops waiting cancels the wait: the confirmation that
    // would have answered it finds no one, and the service serves on.
    CtlProcess gone({ QStringLiteral("message"), QStringLiteral("--ack"), QStringLiteral("--wait"),
        QStringLiteral("20"), QStringLiteral("Again") });
    // The second frame shows that the message was sent before the tool is killed. Killing it
    // earlier could leave nothing to confirm.
    QVERIFY(alice.waitForFrames(2));
    gone.process.kill();
    QVERIFY(gone.process.waitForFinished(5000));
    confirm(alice, lastMessageId(alice));
    // The pattern carries the new id because the log already holds a confirmation by alice, for
    // the first message.
    QVERIFY(daemon.waitForLog(QStringLiteral("Message %1 confirmed").arg(lastMessageId(alice))));
    // A command that still succeeds shows that the daemon survived confirming for a tool that is
    // gone.
    QCOMPARE(runCtl({ QStringLiteral("sessions") }).status, 0);
}

// A kept message reaches a session that logs in while the admin waits, but
// the wait is for the sessions it reached when sent: the first one's
// confirmation ends it.
void TestMessageAck::waitCountsOnlyTheSessionsItReached()
{
    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    const auto alice = loggedIn(daemon, config, QStringLiteral("alice"), QStringLiteral("alice"));
    QVERIFY(alice);

    // The message is kept for 30 s, longer than the wait of 20 s, so it is still due to a login
    // that happens during the wait.
    CtlProcess ctl({ QStringLiteral("message"), QStringLiteral("--ack"), QStringLiteral("--keep"),
        QStringLiteral("30s"), QStringLiteral("--wait"), QStringLiteral("20"), QStringLiteral("Read me") });
    QVERIFY(alice->waitForFrames(1));
    const QString id = lastMessageId(*alice);
    QVERIFY(!id.isEmpty());
    // Bob must log in only after alice's frame has arrived. Earlier, he could be one of the
    // sessions reached at sending, and the wait would need him too.
    const auto bob = loggedIn(daemon, config, QStringLiteral("bob"), QStringLiteral("bob"));
    QVERIFY(bob);
    QVERIFY(bob->waitForFrames(1));
    QCOMPARE(lastMessageId(*bob), id);

    confirm(*alice, id);
    QCOMPARE(ctl.finish(5000), 0);
    QCOMPARE(ctl.out(), QStringLiteral("Confirmed by 1 session(s)\n"));
    // Bob's delivery is recorded although the wait didn't count him: two deliveries, one
    // confirmation needed.
    QCOMPARE(messagesJson().first().toObject().value(QLatin1String("deliveries")).toArray().size(), 2);
}

// Sends one message without and one with a request for confirmation, tries three confirmations
// that must be refused, then a valid one twice.
void TestMessageAck::confirmationsThatDoNotCount()
{
    if (!runningAsRoot())
        QSKIP("a session of another uid needs root (setpriv)");
    TestConfig config;
    openToOtherUsers(config);
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    SessionClient alice(daemon.ipcSocket(), config.dir() + QStringLiteral("/alice.events"));
    SessionClient::Options nobody;
    nobody.asNobody = true;
    SessionClient stranger(daemon.ipcSocket(), config.dir() + QStringLiteral("/stranger.events"), nobody);
    QVERIFY(alice.waitReady() && stranger.waitReady());
    alice.command(QStringLiteral("login alice"));
    QVERIFY(daemon.waitForLog(QStringLiteral("Login of user alice")));

    QCOMPARE(runCtl({ QStringLiteral("message"), QStringLiteral("plain") }).status, 0);
    QVERIFY(alice.waitForFrames(1));
    // lastMessageId reads the newest message, so this id has to be taken before the second message
    // is sent.
    const QString plain = lastMessageId(alice);
    // Without --wait the tool returns once the message is sent, so status 0 says nothing about a
    // confirmation.
    QCOMPARE(
        runCtl({ QStringLiteral("message"), QStringLiteral("--ack"), QStringLiteral("read me") }).status, 0);
    QVERIFY(alice.waitForFrames(2));
    const QString asked = lastMessageId(alice);

    // Another uid's connection, an unknown id, a message that asked for
    // nothing: each one warning, nothing recorded, the connection kept.
    confirm(stranger, asked);
    QVERIFY(daemon.waitForLog(QStringLiteral("Ignored a confirmation of message %1").arg(asked)));
    confirm(alice, QStringLiteral("999"));
    QVERIFY(daemon.waitForLog(QStringLiteral("Ignored a confirmation of message 999")));
    confirm(alice, plain);
    QVERIFY(daemon.waitForLog(QStringLiteral("of message %1 from session").arg(plain)));
    QVERIFY(!alice.isClosed() && !stranger.isClosed());
    // A default QJsonValue is null, and a missing key reads as undefined, which isn't equal to it.
    // So each delivery must have the "confirmed" field, and it must be null.
    for (const QJsonValue& message : messagesJson()) {
        for (const QJsonValue& d : message.toObject().value(QLatin1String("deliveries")).toArray())
            QCOMPARE(d.toObject().value(QLatin1String("confirmed")), QJsonValue());
    }
    QVERIFY(auditRecords(config, QStringLiteral("message_confirmed")).isEmpty());

    // The real one counts once; again is refused. The stranger's line above
    // holds the same words, so only a line after the mark answers.
    confirm(alice, asked);
    QVERIFY(daemon.waitForLog(QStringLiteral("Message %1 confirmed by user alice").arg(asked)));
    // Taken once the valid confirmation is in the log and before it is repeated, so that only the
    // answer to the repeat can match.
    const qint64 mark = daemon.logMark();
    confirm(alice, asked);
    QVERIFY2(daemon.waitForLog(QStringLiteral("confirmed already"), 5000, mark), qPrintable(daemon.log()));
    QCOMPARE(auditRecords(config, QStringLiteral("message_confirmed")).size(), 1);
}

// The message is sent while nobody is logged in, so a login after the restart is its only way to
// alice. Bob logs in as well to show that --user still holds for a kept message.
void TestMessageAck::keptMessageReachesALaterLoginOnce()
{
    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    const CtlResult sent = runCtl({ QStringLiteral("message"), QStringLiteral("--user"),
        QStringLiteral("alice"), QStringLiteral("--ack"), QStringLiteral("--keep"), QStringLiteral("30s"),
        QStringLiteral("Kept") });
    // Reaching no session is still a success for the tool when the message is kept.
    QCOMPARE(sent.status, 0);
    QCOMPARE(sent.out, QStringLiteral("Reached 0 sessions\n"));
    // The history, and what it still owes, outlives a restart.
    QCOMPARE(daemon.stop(), 0);
    // The same configuration serves both runs, which is how the second one finds the first one's
    // history.
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));

    SessionClient bob(daemon.ipcSocket(), config.dir() + QStringLiteral("/bob.events"));
    SessionClient alice(daemon.ipcSocket(), config.dir() + QStringLiteral("/alice.events"));
    QVERIFY(alice.waitReady() && bob.waitReady());
    bob.command(QStringLiteral("login bob"));
    alice.command(QStringLiteral("login alice"));
    QVERIFY(alice.waitForFrames(1));
    const QJsonObject payload = alice.frames().first().value(QLatin1String("payload")).toObject();
    QCOMPARE(payload.value(QLatin1String("message")).toString(), QStringLiteral("Kept"));
    QCOMPARE(payload.value(QLatin1String("ack")), QJsonValue(true));

    // Once per session: logging in again on the same connection brings nothing.
    alice.command(QStringLiteral("logout alice"));
    alice.command(QStringLiteral("login alice"));
    // The request marks an end point: a message owed by the login would come before its answer. So
    // alice's second frame, and bob's first, must be that answer, kind 0x05, and not the kept
    // message.
    alice.command(QStringLiteral("info"));
    bob.command(QStringLiteral("info"));
    QVERIFY(alice.waitForFrames(2) && bob.waitForFrames(1));
    QCOMPARE(alice.frames().at(1).value(QLatin1String("kind")).toInt(), 0x05);
    QCOMPARE(bob.frames().first().value(QLatin1String("kind")).toInt(), 0x05);
    // Alice logged in twice, yet one delivery is recorded.
    QCOMPARE(messagesJson().first().toObject().value(QLatin1String("deliveries")).toArray().size(), 1);
}

// An agent started again in its logind session (after a crash, a restart of
// the tray) is the session the kept message reached already: not shown again.
void TestMessageAck::keptMessageOncePerLogindSession()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"))
        QSKIP("needs the test desktop's private system bus (scripts/test-desktop.sh)");
    TestConfig config;
    // alice's desktop holds the test's children, so both agents are in it.
    LogindStage stage(config);
    QVERIFY(stage.up(0));
    Daemon& daemon = stage.daemon;
    QCOMPARE(runCtl({ QStringLiteral("message"), QStringLiteral("--user"), QStringLiteral("alice"),
                        QStringLiteral("--keep"), QStringLiteral("30s"), QStringLiteral("Kept") })
                 .status,
        0);
    {
        // The inner block ends the first agent: its client is destroyed at the closing brace, and
        // the daemon then logs that the agent went away.
        SessionClient first(daemon.ipcSocket(), config.dir() + QStringLiteral("/first.events"));
        QVERIFY(first.waitReady());
        first.command(QStringLiteral("login alice"));
        QVERIFY(first.waitForFrames(1));
        QCOMPARE(lastMessageId(first), QStringLiteral("1"));
    }
    // The second agent may start only after this line. Otherwise the two could overlap, and the
    // test would no longer show an agent started again.
    QVERIFY2(daemon.waitForLog(QStringLiteral("The agent of logind session 7 (user alice) went away")),
        qPrintable(daemon.log()));

    // What the login is owed goes out before the answer to a later request.
    SessionClient again(daemon.ipcSocket(), config.dir() + QStringLiteral("/again.events"));
    QVERIFY(again.waitReady());
    again.command(QStringLiteral("login alice"));
    again.command(QStringLiteral("info"));
    QVERIFY(again.waitForFrames(1));
    // Had the message been shown again, it would be the first frame, ahead of the answer of kind
    // 0x05.
    QCOMPARE(again.frames().size(), 1);
    QCOMPARE(again.frames().first().value(QLatin1String("kind")).toInt(), 0x05);
    const QJsonArray deliveries
        = messagesJson().first().toObject().value(QLatin1String("deliveries")).toArray();
    QCOMPARE(deliveries.size(), 1);
    // The delivery is stored with its logind session, here 7, which stays the same when the
    // agent's connection changes.
    QCOMPARE(
        deliveries.first().toObject().value(QLatin1String("logind_session")).toString(), QStringLiteral("7"));
}

// A member of CONTROL_GROUP reaches no session of uid 0, also not one that
// logs in while the member's message is kept.
void TestMessageAck::membersKeptMessageNeverReachesRoot()
{
    if (!runningAsRoot())
        QSKIP("needs root to run the tool as nobody");
    TestConfig config({ QStringLiteral("CONTROL_GROUP = daemon") });
    openToOtherUsers(config);
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    // Started directly because the tool needs another identity: setpriv runs it as nobody, with
    // daemon as its supplementary group. That group is the CONTROL_GROUP set above, and it makes
    // the caller a member.
    QProcess member;
    member.start(QStringLiteral("setpriv"),
        { QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
            QStringLiteral("--groups=daemon"),
            reachableCopy(binary(QStringLiteral("velmora-agentctl")), config.dir()),
            QStringLiteral("message"), QStringLiteral("--keep"), QStringLiteral("30s"),
            QStringLiteral("From a member") });
    QVERIFY(member.waitForFinished(10000));
    QCOMPARE(member.exitCode(), 0);

    // Both users log in after the send, so only the keeping can bring them the message.
    const RootAndNobody users(daemon, config);
    QVERIFY(users.ready());
    SessionClient& root = *users.root;
    SessionClient& nobody = *users.nobody;
    // Nobody's frame shows that the message really is handed out at login. Without it, the check
    // on root would also pass if nothing were delivered to anyone.
    QVERIFY(nobody.waitForFrames(1));
    QCOMPARE(nobody.frames().first().value(QLatin1String("kind")).toInt(), 0x02);
    // Root's first and only frame must be the answer to this request, as a message owed to the
    // login would have come first.
    root.command(QStringLiteral("info"));
    QVERIFY(root.waitForFrames(1));
    QCOMPARE(root.frames().size(), 1);
    QCOMPARE(root.frames().first().value(QLatin1String("kind")).toInt(), 0x05);
}

// Each row is a command line the tool must refuse. "soon" fails as a duration where the tests
// above pass "30s", and a wait of 0 fails where they pass 2 and 20.
void TestMessageAck::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("wait without ack") << QStringList { QStringLiteral("message"), QStringLiteral("--wait"),
        QStringLiteral("5"), QStringLiteral("text") };
    QTest::newRow("wait of 0") << QStringList { QStringLiteral("message"), QStringLiteral("--ack"),
        QStringLiteral("--wait"), QStringLiteral("0"), QStringLiteral("text") };
    QTest::newRow("keep not a duration") << QStringList { QStringLiteral("message"), QStringLiteral("--keep"),
        QStringLiteral("soon"), QStringLiteral("text") };
    QTest::newRow("ack on another command")
        << QStringList { QStringLiteral("logoff"), QStringLiteral("--ack") };
    QTest::newRow("messages with a user")
        << QStringList { QStringLiteral("messages"), QStringLiteral("--user"), QStringLiteral("alice") };
}

// No daemon is started, so status 2 has to come from the tool's check of its arguments, not from
// an answer by the service.
void TestMessageAck::usageErrors()
{
    QFETCH(QStringList, arguments);
    TestConfig config;
    QCOMPARE(runCtl(arguments).status, 2);
}

// Provides a main with a QCoreApplication and no GUI, so the test runs without a display. The moc
// output is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestMessageAck)
#include "tst_service_message_ack.moc"
