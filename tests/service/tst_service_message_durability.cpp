// The admins' messages across kills, restarts and hostile sessions, from
// outside: what the tool was told is on disk when it hears it, confirmations
// belong to the session that was sent the message (not to a connection id
// the next start hands out again), a reconnect loop gets a kept message once,
// a wait ends with the truth, and a full STATE_DIR refuses messages.
#include "FakeLogindProcess.h"
#include "MessageSupport.h"
#include "PeerTool.h"
#include "TestConfig.h"
#include "ipc/control/ControlClient.h"
#include "ipc/control/ControlProtocol.h"
#include "ipc/control/MessageReports.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>

using namespace service_test;

class TestMessageDurability : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answeredIsKeptThroughAKill();
    void confirmationsBelongToTheirSession();
    void keptOncePerLogindSession();
    void reconnectLoopGetsAKeptMessageOnce();
    void waitEndsWithTheTruth();
    void textsAndListingBounded();
    void fullStateDirRefusesMessages();
    void streamOfChangesDoesNotPutOffTheWrite();
};

// SIGKILL right after the tool's answer: the message, its confirmations and
// its id are there after the restart; a kept one still reaches a later login.
void TestMessageDurability::answeredIsKeptThroughAKill()
{
    TestConfig config;
    Daemon daemon(config);
    QStringList ids;
    for (int round = 0; round < 3; ++round) {
        QVERIFY2(daemon.start(), qPrintable(daemon.log()));
        SessionClient alice(daemon.ipcSocket(), config.dir() + QStringLiteral("/alice%1.events").arg(round));
        SessionClient bob(daemon.ipcSocket(), config.dir() + QStringLiteral("/bob%1.events").arg(round));
        QVERIFY(alice.waitReady() && bob.waitReady());
        alice.command(QStringLiteral("login alice"));
        bob.command(QStringLiteral("login bob"));
        QVERIFY(daemon.waitForLog(QStringLiteral("Login of user bob")));
        CtlProcess ctl({ QStringLiteral("message"), QStringLiteral("--ack"), QStringLiteral("--wait"),
            QStringLiteral("20"), QStringLiteral("Round %1").arg(round) });
        QVERIFY(alice.waitForFrames(1) && bob.waitForFrames(1));
        confirm(alice, lastMessageId(alice));
        confirm(bob, lastMessageId(bob));
        QCOMPARE(ctl.finish(10000), 0);
        QCOMPARE(ctl.out(), QStringLiteral("Confirmed by 2 session(s)\n"));
        QCOMPARE(daemon.stop(SIGKILL), -1);
        ids.append(lastMessageId(alice));

        QVERIFY2(daemon.start(), qPrintable(daemon.log()));
        const QJsonObject kept = listedMessage(ids.last());
        QVERIFY2(!kept.isEmpty(), qPrintable(ids.join(QLatin1Char(' '))));
        QCOMPARE(confirmedDeliveries(kept), 2);
        QCOMPARE(daemon.stop(), 0);
    }
    QCOMPARE(ids, (QStringList { QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3") }));

    // A kept message killed with its answer; then a history cut short: the
    // next id is still a new one.
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    const CtlResult sent = runCtl({ QStringLiteral("message"), QStringLiteral("--keep"), QStringLiteral("1h"),
        QStringLiteral("Kept through a kill") });
    QCOMPARE(sent.out, QStringLiteral("Reached 0 sessions\n"));
    QCOMPARE(daemon.stop(SIGKILL), -1);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    SessionClient late(daemon.ipcSocket(), config.dir() + QStringLiteral("/late.events"));
    QVERIFY(late.waitReady());
    late.command(QStringLiteral("login carol"));
    QVERIFY(late.waitForFrames(1));
    QCOMPARE(late.frames().first().value(QLatin1String("payload")).toObject().value(QLatin1String("message")),
        QJsonValue(QStringLiteral("Kept through a kill")));
    QCOMPARE(daemon.stop(), 0);
    QFile history(config.stateDir() + QStringLiteral("/messages.json"));
    QVERIFY(history.resize(history.size() / 2));
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    QVERIFY2(daemon.log().contains(QLatin1String("messages.json.unreadable-")), qPrintable(daemon.log()));
    QCOMPARE(runCtl({ QStringLiteral("message"), QStringLiteral("After the cut") }).status, 0);
    QCOMPARE(messagesJson().last().toObject().value(QLatin1String("id")).toString(), QStringLiteral("5"));
}

// Connection ids start at 1 at every start: another uid's connection that
// gets the id of the one a message reached confirms nothing, and gets the
// kept message the old connection got; the user's own session, connected
// again, confirms.
void TestMessageDurability::confirmationsBelongToTheirSession()
{
    if (!runningAsRoot())
        QSKIP("a session of another uid needs root (setpriv)");
    TestConfig config;
    openToOtherUsers(config);
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    QString asked;
    QString kept;
    {
        SessionClient alice(daemon.ipcSocket(), config.dir() + QStringLiteral("/alice.events"));
        QVERIFY(logIn(daemon, alice, QStringLiteral("alice")));
        QCOMPARE(runCtl({ QStringLiteral("message"), QStringLiteral("--ack"), QStringLiteral("--user"),
                            QStringLiteral("alice"), QStringLiteral("For alice") })
                     .status,
            0);
        QVERIFY(alice.waitForFrames(1));
        asked = lastMessageId(alice);
        QCOMPARE(runCtl({ QStringLiteral("message"), QStringLiteral("--ack"), QStringLiteral("--keep"),
                            QStringLiteral("1h"), QStringLiteral("For everyone") })
                     .status,
            0);
        QVERIFY(alice.waitForFrames(2));
        kept = lastMessageId(alice);
        QVERIFY(
            daemon.log().contains(QRegularExpression(QStringLiteral("Login of user alice.*session 1\\b"))));
    }
    QCOMPARE(daemon.stop(), 0);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));

    SessionClient::Options asNobody;
    asNobody.asNobody = true;
    SessionClient nobody(daemon.ipcSocket(), config.dir() + QStringLiteral("/nobody.events"), asNobody);
    QVERIFY(nobody.waitReady());
    nobody.command(QStringLiteral("login nobody"));
    QVERIFY(
        daemon.waitForLog(QStringLiteral("Kept message %1 delivered to user nobody, session 1").arg(kept)));
    for (const QString& id : { asked, QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3") })
        confirm(nobody, id);
    QVERIFY(
        daemon.waitForLog(QStringLiteral("Ignored a confirmation of message %1 from session 1").arg(asked)));
    QCOMPARE(confirmedDeliveries(listedMessage(asked)), 0);

    SessionClient again(daemon.ipcSocket(), config.dir() + QStringLiteral("/again.events"));
    QVERIFY(logIn(daemon, again, QStringLiteral("alice")));
    confirm(again, asked);
    QVERIFY(daemon.waitForLog(QStringLiteral("Message %1 confirmed by user alice").arg(asked)));
    QCOMPARE(confirmedDeliveries(listedMessage(asked)), 1);
    // Alice had the kept message before the restart: her new connection does not get it again.
    again.command(QStringLiteral("info"));
    QVERIFY(again.waitForFrames(1));
    QCOMPARE(again.frames().first().value(QLatin1String("kind")).toInt(), 0x05);
}

// With logind: a kept message reaches each logind session once, whatever
// the agents announce; after a restart the session's new connection does
// not get it again and confirms the old delivery.
void TestMessageDurability::keptOncePerLogindSession()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"))
        QSKIP("needs the test desktop's private system bus (scripts/test-desktop.sh)");
    FakeLogindProcess logind({ QStringLiteral("--no-default-sessions") });
    QVERIFY(logind.ready());
    // The sessions are root's: the test's peers run as root.
    QVERIFY(logind.addSession(QStringLiteral("7"), 0, QStringLiteral("root")));
    QVERIFY(logind.addSession(QStringLiteral("8"), 0, QStringLiteral("root")));
    QVERIFY(logind.bindPid(QCoreApplication::applicationPid(), QStringLiteral("7")));
    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    // How many agents the service has matched to the logind session.
    const auto inSession = [](const QString& id) {
        const QJsonArray rows = QJsonDocument::fromJson(
            runCtl({ QStringLiteral("--json"), QStringLiteral("sessions") }).out.toUtf8())
                                    .array();
        return int(std::count_if(rows.begin(), rows.end(), [&id](const QJsonValue& row) {
            return row.toObject().value(QLatin1String("agent")).toBool()
                && row.toObject().value(QLatin1String("logind_session")).toString() == id;
        }));
    };
    SessionClient alice(daemon.ipcSocket(), config.dir() + QStringLiteral("/alice.events"));
    QVERIFY(logIn(daemon, alice, QStringLiteral("alice")));
    QTRY_COMPARE(inSession(QStringLiteral("7")), 1);
    QCOMPARE(runCtl({ QStringLiteral("message"), QStringLiteral("--ack"), QStringLiteral("--keep"),
                        QStringLiteral("1h"), QStringLiteral("Kept") })
                 .status,
        0);
    QVERIFY(alice.waitForFrames(1));
    const QString kept = lastMessageId(alice);

    // Another agent in session 7 (announcing another user) gets nothing; one in session 8 gets it.
    SessionClient bob(daemon.ipcSocket(), config.dir() + QStringLiteral("/bob.events"));
    QVERIFY(logIn(daemon, bob, QStringLiteral("bob")));
    QTRY_COMPARE(inSession(QStringLiteral("7")), 2);
    QVERIFY(logind.bindPid(QCoreApplication::applicationPid(), QStringLiteral("8")));
    SessionClient carol(daemon.ipcSocket(), config.dir() + QStringLiteral("/carol.events"));
    QVERIFY(logIn(daemon, carol, QStringLiteral("carol")));
    QTRY_COMPARE(inSession(QStringLiteral("8")), 1);
    QVERIFY(carol.waitForFrames(1));
    QCOMPARE(lastMessageId(carol), kept);
    bob.command(QStringLiteral("info"));
    QVERIFY(bob.waitForFrames(1));
    QCOMPARE(bob.frames().first().value(QLatin1String("kind")).toInt(), 0x05);

    QCOMPARE(daemon.stop(), 0);
    QVERIFY(logind.bindPid(QCoreApplication::applicationPid(), QStringLiteral("7")));
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    SessionClient again(daemon.ipcSocket(), config.dir() + QStringLiteral("/again.events"));
    // At once, as an agent whose dialog outlived the restart: the service
    // waits for the logind lookup before it judges the confirmation.
    QVERIFY(again.waitReady());
    again.command(QStringLiteral("login dave"));
    confirm(again, kept);
    QVERIFY(daemon.waitForLog(QStringLiteral("Message %1 confirmed by user dave").arg(kept)));
    again.command(QStringLiteral("info"));
    QVERIFY(again.waitForFrames(1));
    QCOMPARE(again.frames().first().value(QLatin1String("kind")).toInt(), 0x05);
    const QJsonArray deliveries = listedMessage(kept).value(QLatin1String("deliveries")).toArray();
    QCOMPARE(deliveries.size(), 2);
    QCOMPARE(
        deliveries.at(0).toObject().value(QLatin1String("logind_session")).toString(), QStringLiteral("7"));
    QCOMPARE(confirmedDeliveries(listedMessage(kept)), 1);
}

// A uid in a reconnect loop (no logind session) gets a kept message once,
// not once per connection, and the history does not grow with the loop.
void TestMessageDurability::reconnectLoopGetsAKeptMessageOnce()
{
    if (!runningAsRoot())
        QSKIP("the loop runs as nobody (setpriv)");
    TestConfig config;
    openToOtherUsers(config);
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    QCOMPARE(runCtl({ QStringLiteral("message"), QStringLiteral("--ack"), QStringLiteral("--keep"),
                        QStringLiteral("2h"), QStringLiteral("Kept") })
                 .status,
        0);
    // One session of nobody's that stays gets it (the loop's connections may
    // be gone before the service answers their login)...
    SessionClient::Options asNobody;
    asNobody.asNobody = true;
    SessionClient first(daemon.ipcSocket(), config.dir() + QStringLiteral("/first.events"), asNobody);
    QVERIFY(logIn(daemon, first, QStringLiteral("nobody")));
    QVERIFY(first.waitForFrames(1));
    QCOMPARE(first.frames().first().value(QLatin1String("kind")).toInt(), 0x02);
    // ...and none of the loop's after it.
    PeerTool loop(config, { QStringLiteral("reconnect"), daemon.ipcSocket() }, QStringLiteral("nobody"),
        QStringLiteral("nogroup"));
    QVERIFY2(loop.waitReady(), qPrintable(loop.output()));
    const auto logins = [&daemon] { return daemon.log().count(QLatin1String("Login of user nobody")); };
    QTRY_VERIFY_WITH_TIMEOUT(logins() >= 101, 30000);
    QVERIFY(loop.finish());
    const QString log = daemon.log();
    qInfo("figure: %d logins of the reconnect loop, %d deliveries of the kept message, messages.json %lld "
          "bytes",
        logins(), int(log.count(QLatin1String("Kept message 1 delivered"))),
        QFileInfo(config.stateDir() + QStringLiteral("/messages.json")).size());
    QCOMPARE(log.count(QLatin1String("Kept message 1 delivered to user nobody")), 1);
    QCOMPARE(messagesJson().first().toObject().value(QLatin1String("deliveries")).toArray().size(), 1);
}

// A waited-for message stays while 200 newer ones come; a message that
// reached nobody says so; a service that stops answers the wait with why.
void TestMessageDurability::waitEndsWithTheTruth()
{
    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    SessionClient alice(daemon.ipcSocket(), config.dir() + QStringLiteral("/alice.events"));
    QVERIFY(logIn(daemon, alice, QStringLiteral("alice")));

    CtlProcess waited({ QStringLiteral("message"), QStringLiteral("--ack"), QStringLiteral("--wait"),
        QStringLiteral("120"), QStringLiteral("--user"), QStringLiteral("alice"), QStringLiteral("Waited") });
    QVERIFY(alice.waitForFrames(1));
    for (int i = 0; i < 201; ++i)
        QCOMPARE(runCtl({ QStringLiteral("message"), QStringLiteral("--user"), QStringLiteral("nobody-here"),
                            QStringLiteral("Push %1").arg(i) })
                     .status,
            0);
    confirm(alice, lastMessageId(alice));
    QCOMPARE(waited.finish(10000), 0);
    QCOMPARE(waited.out(), QStringLiteral("Confirmed by 1 session(s)\n"));

    const CtlResult nobodyThere = runCtl(
        { QStringLiteral("message"), QStringLiteral("--ack"), QStringLiteral("--wait"), QStringLiteral("5"),
            QStringLiteral("--user"), QStringLiteral("nobody-here"), QStringLiteral("To nobody") });
    QCOMPARE(nobodyThere.status, 0);
    QCOMPARE(nobodyThere.out,
        QStringLiteral(
            "Confirmed by 0 session(s)\nThe message reached no session: nobody was asked to confirm\n"));

    CtlProcess cut({ QStringLiteral("message"), QStringLiteral("--ack"), QStringLiteral("--wait"),
        QStringLiteral("120"), QStringLiteral("Never confirmed") });
    QVERIFY(alice.waitForFrames(2));
    QCOMPARE(daemon.stop(), 0);
    QCOMPARE(cut.finish(10000), 3);
    const QString out = cut.out();
    QVERIFY2(out.contains(
                 QLatin1String("Cannot tell who confirmed: the agent service stopped before the wait ended")),
        qPrintable(out));
    QVERIFY2(out.contains(QRegularExpression(
                 QStringLiteral("^Not confirmed: \\d+ alice -$"), QRegularExpression::MultilineOption)),
        qPrintable(out));
}

// Texts over the cap are refused by the tool and by the service; the
// listing cuts long texts.
void TestMessageDurability::textsAndListingBounded()
{
    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    const QString tooLong(agent::control::kMaxMessageTextBytes / 2 + 1, QChar(0x00e9)); // 2 bytes each
    const CtlResult refused = runCtl({ QStringLiteral("message"), tooLong });
    QCOMPARE(refused.status, 2);
    QVERIFY2(refused.err.contains(QLatin1String("more than the 4096 bytes a message may have")),
        qPrintable(refused.err));

    agent::control::Request request;
    request.command = agent::control::Command::Message;
    request.level = QStringLiteral("info");
    request.text = tooLong;
    const agent::ControlClient::Reply reply
        = agent::ControlClient(daemon.controlSocket()).request(agent::control::REQ_SEND, request.encode());
    QCOMPARE(reply.kind, agent::control::REPLY_ERROR);
    QVERIFY2(reply.payload.contains("more than the 4096 bytes"), reply.payload.constData());
    QVERIFY(messagesJson().isEmpty());

    const QString longest(agent::control::kMaxMessageTextBytes, QLatin1Char('x'));
    QCOMPARE(runCtl({ QStringLiteral("message"), longest }).status, 0);
    const QString listed = messagesJson().first().toObject().value(QLatin1String("text")).toString();
    QCOMPARE(listed.size(), agent::control::kListedTextChars);
    QVERIFY(listed.endsWith(QStringLiteral("x…")));
}

// STATE_DIR full (a small tmpfs of the service's own): the message that
// finds it full is not reported as sent, the ones after it are refused with
// the reason and not sent; the failure is logged once; once there is room
// again messages go out and the recovery is logged.
void TestMessageDurability::fullStateDirRefusesMessages()
{
    if (!runningAsRoot())
        QSKIP("needs root for a mount namespace");
    TestConfig config;
    Daemon daemon(config);
    const QString filler = config.stateDir() + QStringLiteral("/filler");
    daemon.setLauncher({ QStringLiteral("unshare"), QStringLiteral("--mount"),
        QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
        QStringLiteral("-c"),
        QStringLiteral(
            "mount -t tmpfs -o size=256k,mode=0700 tmpfs \"$0\" && (head -c 1M /dev/zero > \"$0/filler\" || "
            "true) && exec \"$@\""),
        config.stateDir() });
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    SessionClient alice(daemon.ipcSocket(), config.dir() + QStringLiteral("/alice.events"));
    QVERIFY(logIn(daemon, alice, QStringLiteral("alice")));

    // The first one goes out before the write fails, and says so; the ones
    // after are not sent.
    const CtlResult unkept
        = runCtl({ QStringLiteral("message"), QStringLiteral("--ack"), QStringLiteral("Full") });
    QCOMPARE(unkept.status, 1);
    QVERIFY2(unkept.err.contains(QLatin1String("the message reached 1 session(s) but cannot be kept")),
        qPrintable(unkept.err));
    QVERIFY(alice.waitForFrames(1));
    for (int i = 0; i < 2; ++i) {
        const CtlResult refused
            = runCtl({ QStringLiteral("message"), QStringLiteral("--ack"), QStringLiteral("Full") });
        QCOMPARE(refused.status, 1);
        QVERIFY2(
            refused.err.contains(QLatin1String("the message was not sent: cannot keep the message history")),
            qPrintable(refused.err));
    }
    QCOMPARE(daemon.log().count(QLatin1String("Cannot keep the message history")), 1);

    QProcess room;
    room.start(QStringLiteral("nsenter"),
        { QStringLiteral("--target"), QString::number(daemon.pid()), QStringLiteral("--mount"),
            QStringLiteral("rm"), filler });
    QVERIFY(room.waitForFinished(5000));
    QCOMPARE(room.exitCode(), 0);
    QCOMPARE(runCtl({ QStringLiteral("message"), QStringLiteral("--ack"), QStringLiteral("Room again") }).out,
        QStringLiteral("Reached 1 session\n"));
    QVERIFY(daemon.waitForLog(
        QStringLiteral("The message history %1/messages.json is written again").arg(config.stateDir())));
    QVERIFY(alice.waitForFrames(2));
    QCOMPARE(alice.frames().size(), 2);
    QCOMPARE(alice.frames().last().value(QLatin1String("payload")).toObject().value(QLatin1String("message")),
        QJsonValue(QStringLiteral("Room again")));
}

// Confirmations nobody waits for are written soon after the first one, not
// once they stop coming: during a steady stream the file already has them.
void TestMessageDurability::streamOfChangesDoesNotPutOffTheWrite()
{
    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    SessionClient alice(daemon.ipcSocket(), config.dir() + QStringLiteral("/alice.events"));
    QVERIFY(logIn(daemon, alice, QStringLiteral("alice")));
    constexpr int kMessages = 30;
    for (int i = 0; i < kMessages; ++i)
        QCOMPARE(
            runCtl({ QStringLiteral("message"), QStringLiteral("--ack"), QStringLiteral("Read %1").arg(i) })
                .status,
            0);
    QVERIFY(alice.waitForFrames(kMessages));
    const auto confirmedOnDisk = [&config] {
        QFile file(config.stateDir() + QStringLiteral("/messages.json"));
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count("\"confirmed\":\"2")) : 0;
    };
    int onDisk = 0;
    for (const QJsonObject& frame : alice.frames()) {
        confirm(
            alice, frame.value(QLatin1String("payload")).toObject().value(QLatin1String("id")).toString());
        // The stream's pace, faster than the write's delay.
        QTest::qWait(100);
        onDisk = confirmedOnDisk();
    }
    qInfo("figure: %d of %d confirmations on disk while they came every 100 ms", onDisk, kMessages);
    QVERIFY2(onDisk >= kMessages / 2, qPrintable(QString::number(onDisk)));
}

QTEST_GUILESS_MAIN(TestMessageDurability)
#include "tst_service_message_durability.moc"
