// The admins' message history: which sessions a message reached and which
// confirmed it (each once, only where it was asked for, from the session it
// reached, also after a restart), what is owed to a session that starts while
// a message is kept, the bounds, and the file across a restart: older
// versions' files, unreadable ones, writes that fail.
#include "LogCapture.h"
#include "messages/MessageHistory.h"
#include "utils/Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using agent::linux_platform::MessageHistory;

namespace {

// Checks the message history from sending to restart. add() gives a message its id, delivered()
// records the sessions it reached, confirm() accepts an answer from one of those, and owedTo()
// lists what a newly started session should still get. Those calls share one list, which the
// bounds shorten and a JSON file keeps. The helpers below build messages, deliveries and peers
// around one fixed time, and the tests pass later times in as offsets, so none has to wait.
const QDateTime kNow = QDateTime::fromString(QStringLiteral("2026-12-15T09:00:00Z"), Qt::ISODate);
// A run stands for one start of the service. Connection ids repeat between runs, so a connection
// is only told apart by its run and id together.
const QString kRun = QStringLiteral("run-a");
const QString kNextRun = QStringLiteral("run-b");

// An empty user addresses everyone. With keepSeconds at 0 keepUntil stays unset, and the message
// is not owed to sessions that start later. The id is left out because add() assigns it.
MessageHistory::Message message(const QString& user, bool ack, qint64 keepSeconds = 0)
{
    MessageHistory::Message m;
    m.time = kNow;
    m.caller = QStringLiteral("root");
    m.callerUid = 0;
    m.user = user;
    m.level = QStringLiteral("warning");
    m.text = QStringLiteral("Reboot at 02:00");
    m.ack = ack;
    if (keepSeconds)
        m.keepUntil = kNow.addSecs(keepSeconds);
    return m;
}

// Connection 1: alice (uid 1001) in logind session c1; connection 2: bob
// (uid 1002) without one.
MessageHistory::Delivery to(qint64 connection, const QString& user, const QString& logindSession = {})
{
    MessageHistory::Delivery d;
    d.run = kRun;
    d.connection = connection;
    // Connection 1 becomes uid 1001 and connection 2 uid 1002; the peers in the tables rely on
    // these numbers to match or miss a delivery.
    d.uid = 1000 + connection;
    d.user = user;
    d.logindSession = logindSession;
    d.delivered = kNow;
    return d;
}

// Unlike to(), this takes the uid on its own, so that a case can pair a known connection id with
// another user's uid.
MessageHistory::Peer peer(
    const QString& run, qint64 connection, qint64 uid, const QString& user, const QString& logindSession = {})
{
    return MessageHistory::Peer { run, connection, uid, user, logindSession };
}

QStringList ids(const QList<MessageHistory::Message>& messages)
{
    QStringList out;
    for (const MessageHistory::Message& m : messages)
        out.append(m.id);
    return out;
}

} // namespace

// QTest stores column values by meta type, so Peer must be declared before it can be a column. The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(MessageHistory::Peer)

class TestServiceMessageHistory : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void confirmations_data();
    void confirmations();
    void keptMessagesOwed_data();
    void keptMessagesOwed();
    void groupMessagesOwed_data();
    void groupMessagesOwed();
    void bounds();
    void keptAcrossARestart();
    void olderAndUnreadableFiles();
    void failedWritesLoggedOnce();
};

// Each row is one peer trying to confirm a message that reached alice on connection 1 in session
// c1 and bob on connection 2 without a logind session. reachedStillConnected is what the history
// is told when it asks whether a connection is still there.
void TestServiceMessageHistory::confirmations_data()
{
    QTest::addColumn<bool>("ack");
    QTest::addColumn<MessageHistory::Peer>("by");
    QTest::addColumn<bool>("reachedStillConnected");
    QTest::addColumn<bool>("accepted");

    const QString c1 = QStringLiteral("c1");
    const QString alice = QStringLiteral("alice");
    QTest::newRow("asked for, by the connection it reached")
        << true << peer(kRun, 1, 1001, alice, c1) << true << true;
    QTest::newRow("not asked for") << false << peer(kRun, 1, 1001, alice, c1) << true << false;
    QTest::newRow("by a connection it never reached")
        << true << peer(kRun, 7, 1007, QStringLiteral("eve")) << false << false;
    // Connection ids start again at every start of the service.
    QTest::newRow("after a restart, another uid's connection with the same id")
        << true << peer(kNextRun, 1, 1007, QStringLiteral("eve")) << false << false;
    // The run differs, so the connection id proves nothing; the logind session together with the
    // uid is what makes this the same recipient.
    QTest::newRow("after a restart, the same logind session")
        << true << peer(kNextRun, 1, 1001, alice, c1) << false << true;
    QTest::newRow("after a restart, another logind session of the user")
        << true << peer(kNextRun, 4, 1001, alice, QStringLiteral("c9")) << false << false;
    QTest::newRow("after a restart, the same logind session id of another uid (a reboot)")
        << true << peer(kNextRun, 4, 1007, QStringLiteral("eve"), c1) << false << false;
    // The session matches, but connection 1 can still answer for itself. The next row differs only
    // in that it has gone, and is accepted.
    QTest::newRow("another connection of the session while the reached one is there")
        << true << peer(kRun, 5, 1001, alice, c1) << true << false;
    QTest::newRow("another connection of the session once the reached one went")
        << true << peer(kRun, 5, 1001, alice, c1) << false << true;
    QTest::newRow("without logind, the same uid and user after a restart")
        << true << peer(kNextRun, 1, 1002, QStringLiteral("bob")) << false << true;
    // The uid alone is not enough without a logind session: the announced user has to match as
    // well.
    QTest::newRow("without logind, the same uid announcing another user")
        << true << peer(kNextRun, 1, 1002, QStringLiteral("carol")) << false << false;
}

void TestServiceMessageHistory::confirmations()
{
    QFETCH(bool, ack);
    QFETCH(MessageHistory::Peer, by);
    QFETCH(bool, reachedStillConnected);
    QFETCH(bool, accepted);

    MessageHistory history;
    const QString id = history.add(message(QString(), ack));
    history.delivered(
        id, { to(1, QStringLiteral("alice"), QStringLiteral("c1")), to(2, QStringLiteral("bob")) });
    // Gives the same answer for whatever connection id it is asked about.
    const auto connected = [&](qint64) { return reachedStillConnected; };
    QCOMPARE(history.confirm(id, by, kNow.addSecs(5), connected), accepted);
    // Refused in each row: either the first call was accepted and used up the confirmation, or
    // this peer was not entitled to it.
    QVERIFY(!history.confirm(id, by, kNow.addSecs(6), connected)); // once
    QVERIFY(!history.confirm(QStringLiteral("999"), by, kNow, connected));
    // Two sessions were reached, so an accepted confirmation leaves 2 - 1 = 1 and a refused one
    // leaves 2. A message that asked for no confirmation has nobody outstanding.
    QCOMPARE(history.find(id)->unconfirmed().size(), ack ? 2 - int(accepted) : 0);
}

// alice's own message reached her session c1, and the one for everyone reached bob alone. Each row
// lists what is still owed to the peer that logs in.
void TestServiceMessageHistory::keptMessagesOwed_data()
{
    QTest::addColumn<MessageHistory::Peer>("peer");
    QTest::addColumn<int>("secondsLater");
    QTest::addColumn<QStringList>("owed"); // of "alice" (kept 600 s), "all" (kept 60 s)

    const QString alice = QStringLiteral("alice");
    const QString c1 = QStringLiteral("c1");
    const QStringList both { QStringLiteral("alice"), QStringLiteral("all") };
    QTest::newRow("a new logind session of alice")
        << peer(kRun, 3, 1001, alice, QStringLiteral("c3")) << 30 << both;
    QTest::newRow("the connection it reached, logging in again")
        << peer(kRun, 1, 1001, alice, c1) << 30 << QStringList { QStringLiteral("all") };
    QTest::newRow("another agent in the logind session it reached")
        << peer(kRun, 8, 1001, alice, c1) << 30 << QStringList { QStringLiteral("all") };
    // Connection ids start again at every start of the service.
    QTest::newRow("after a restart, a new connection with the id of the one it reached")
        << peer(kNextRun, 1, 1001, alice, QStringLiteral("c3")) << 30 << both;
    // c1 was reached under uid 1001, so uid 1004 in a session of the same name counts as new, even
    // with the same user name.
    QTest::newRow("after a reboot, the same logind session id of another uid")
        << peer(kNextRun, 1, 1004, alice, c1) << 30 << both;
    // Bob's uid has had the message for everyone, and the other one is alice's, so nothing remains
    // despite a new run and connection.
    QTest::newRow("bob again without logind: once per uid, not per connection")
        << peer(kNextRun, 40, 1002, QStringLiteral("bob")) << 30 << QStringList();
    QTest::newRow("someone else") << peer(kRun, 4, 1004, QStringLiteral("dave")) << 30
                                  << QStringList { QStringLiteral("all") };
    // The end is exclusive: a message kept for 60 seconds is no longer owed at exactly 60, and one
    // kept for 600 no longer at 600.
    QTest::newRow("once the shorter keep is over")
        << peer(kRun, 3, 1001, alice, QStringLiteral("c3")) << 60 << QStringList { QStringLiteral("alice") };
    QTest::newRow("once both are over")
        << peer(kRun, 3, 1001, alice, QStringLiteral("c3")) << 600 << QStringList();
}

void TestServiceMessageHistory::keptMessagesOwed()
{
    QFETCH(MessageHistory::Peer, peer);
    QFETCH(int, secondsLater);
    QFETCH(QStringList, owed);

    MessageHistory history;
    // Maps the assigned ids to the labels used in the table, so the rows don't depend on how ids
    // are numbered.
    QHash<QString, QString> names;
    names.insert(history.add(message(QStringLiteral("alice"), true, 600)), QStringLiteral("alice"));
    const QString forAll = history.add(message(QString(), false, 60));
    names.insert(forAll, QStringLiteral("all"));
    // It has no label, so if it were wrongly owed it would show up as an empty entry and fail the
    // comparison.
    history.add(message(QString(), false)); // not kept
    history.delivered(
        names.key(QStringLiteral("alice")), to(1, QStringLiteral("alice"), QStringLiteral("c1")));
    history.delivered(forAll, to(2, QStringLiteral("bob")));

    QStringList got;
    for (const QString& id : ids(history.owedTo(peer.user, peer, kNow.addSecs(secondsLater))))
        got.append(names.value(id));
    // The order counts too: messages are owed in the order they were added.
    QCOMPARE(got, owed);
}

void TestServiceMessageHistory::groupMessagesOwed_data()
{
    QTest::addColumn<bool>("canTell"); // whether the caller says who is a member
    QTest::addColumn<QStringList>("groups"); // the user's groups
    QTest::addColumn<bool>("owed");

    QTest::newRow("a member now") << true << QStringList { QStringLiteral("staff") } << true;
    QTest::newRow("in other groups only") << true << QStringList { QStringLiteral("users") } << false;
    // An empty user is everyone's message: a group's never is.
    QTest::newRow("membership not told") << false << QStringList { QStringLiteral("staff") } << false;
}

// The group's message has an empty user, as one for everyone has. Without the membership callback
// it must be owed to nobody rather than to everyone.
void TestServiceMessageHistory::groupMessagesOwed()
{
    QFETCH(bool, canTell);
    QFETCH(QStringList, groups);
    QFETCH(bool, owed);

    MessageHistory history;
    MessageHistory::Message forStaff = message(QString(), false, 600);
    forStaff.group = QStringLiteral("staff");
    const QString id = history.add(forStaff);
    const auto isMember = [&groups](const QString& group) { return groups.contains(group); };
    const MessageHistory::Peer alice = peer(kRun, 3, 1001, QStringLiteral("alice"), QStringLiteral("c3"));
    const QList<MessageHistory::Message> got = canTell
        ? history.owedTo(alice.user, alice, kNow.addSecs(30), isMember)
        : history.owedTo(alice.user, alice, kNow.addSecs(30));
    QCOMPARE(ids(got), owed ? QStringList { id } : QStringList());
}

void TestServiceMessageHistory::bounds()
{
    // Small enough to reach each bound in a few calls: 3 messages, 2 deliveries to one message and
    // 4 deliveries in total.
    MessageHistory::Bounds bounds;
    bounds.messages = 3;
    bounds.deliveriesPerMessage = 2;
    bounds.deliveries = 4;
    MessageHistory history(QString(), bounds);

    // A kept message full to its bound is owed to nobody: the sessions it
    // could not record would get it at every login.
    const QString kept = history.add(message(QString(), true, 600));
    history.delivered(
        kept, { to(1, QStringLiteral("a")), to(2, QStringLiteral("b")), to(3, QStringLiteral("c")) });
    // The third delivery is not recorded, and the two before it stay.
    QCOMPARE(history.find(kept)->deliveries.size(), 2);
    QVERIFY(history.owedTo(QStringLiteral("d"), peer(kRun, 4, 1004, QStringLiteral("d")), kNow).isEmpty());

    // One waited for stays while newer ones push the others out.
    history.hold(kept);
    QString newest;
    for (int i = 0; i < 4; ++i)
        newest = history.add(message(QString(), false));
    // Ids run from 1 to 5 here. With room for three, the held message 1 stays and 2 and 3 go,
    // which leaves 1, 4 and 5.
    QCOMPARE(ids(history.messages()), (QStringList { kept, QString::number(newest.toInt() - 1), newest }));
    // Deliveries count against the bound of all messages together.
    history.delivered(newest, { to(5, QStringLiteral("e")), to(6, QStringLiteral("f")) });
    // The held message and the newest one have 2 deliveries each, which fills the total of 4. This
    // fifth one costs the oldest message that is not held, which is the very one it was delivered
    // to.
    history.delivered(QString::number(newest.toInt() - 1), to(7, QStringLiteral("g")));
    QCOMPARE(ids(history.messages()), (QStringList { kept, newest }));

    // Beyond the bound while every older one is waited for, never dropping
    // the one just sent; back within it as the waits end.
    MessageHistory waited(QString(), bounds);
    QStringList all;
    for (int i = 0; i < 3; ++i) {
        all.append(waited.add(message(QString(), true)));
        waited.hold(all.last());
    }
    // All three older messages are held, so the list grows to 4 despite the bound of 3.
    all.append(waited.add(message(QString(), false)));
    QCOMPARE(ids(waited.messages()), all);
    // Ending a wait applies the bound at once: the released message goes, without another add() to
    // trigger it.
    waited.release(all.at(1));
    all.removeAt(1);
    QCOMPARE(ids(waited.messages()), all);
}

void TestServiceMessageHistory::keptAcrossARestart()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("messages.json"));
    MessageHistory::Bounds bounds;
    bounds.messages = 3;
    QString last;
    {
        MessageHistory history(path, bounds);
        history.load();
        for (int i = 0; i < 5; ++i)
            last = history.add(message(QStringLiteral("alice\n\"x"), true));
        history.delivered(last, to(1, QStringLiteral("alice\n\"x"), QStringLiteral("c1")));
        // Five were added with a bound of 3, so ids 3, 4 and 5 remain for the restarted history to
        // find.
        QCOMPARE(history.messages().size(), 3);
    }
    MessageHistory restarted(path, bounds);
    restarted.load();
    QCOMPARE(ids(restarted.messages()), (QStringList { QStringLiteral("3"), QStringLiteral("4"), last }));
    QCOMPARE(restarted.messages().last().user, QStringLiteral("alice\n\"x"));
    QCOMPARE(restarted.messages().last().deliveries.first().run, kRun);
    // A confirmation from the same session after the restart still counts; ids go on.
    QVERIFY(
        restarted.confirm(last, peer(kNextRun, 1, 1001, QStringLiteral("alice\n\"x"), QStringLiteral("c1")),
            kNow.addSecs(9), [](qint64) { return false; }));
    // Numbering goes on after 5 although only three messages were kept: it follows the last id
    // given, not the size of the list.
    QCOMPARE(restarted.add(message(QString(), false)), QStringLiteral("6"));

    // A file it cannot read is kept aside with its whole messages kept; the
    // message read half (cut in the middle) is not.
    QFile kept(path);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    const QByteArray whole = kept.readAll();
    kept.close();
    QFile broken(path);
    QVERIFY(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Cuts the text just before the last "id" key. Of the three messages in the file two are still
    // whole, and those are the ones expected below.
    broken.write(whole.left(whole.lastIndexOf("\"id\"")));
    broken.close();
    MessageHistory unreadable(path);
    unreadable.load();
    QCOMPARE(unreadable.messages().size(), 2);
    QVERIFY2(unreadable.unreadableNote().contains(QLatin1String(".unreadable-")),
        qPrintable(unreadable.unreadableNote()));
    // The unreadable file is set aside next to the original, and just once.
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList({ QStringLiteral("*.unreadable-*") }).size(), 1);
}

void TestServiceMessageHistory::olderAndUnreadableFiles()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("messages.json"));
    // Truncates the one shared path, so each case below replaces the file of the case before. The
    // file is closed when the lambda ends, before a history loads it.
    const auto write = [&path](const QByteArray& content) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    };

    // An older version's file: deliveries without a run, every reconnect a
    // delivery of its own.
    QByteArray deliveries;
    for (int i = 0; i < 30; ++i)
        deliveries += QByteArrayLiteral(R"({"connection":)") + QByteArray::number(i + 1)
            + R"(,"uid":1002,"user":"bob","logind_session":"","delivered":"2026-12-15T09:00:00.000Z","confirmed":""},)";
    // Drops the comma after the last entry, which JSON does not allow.
    deliveries.chop(1);
    write(
        R"({"last_id":7,"messages":[{"id":"7","time":"2026-12-15T09:00:00.000Z","caller_uid":0,"caller":"root",)"
        R"("user":"","level":"info","text":"Old","ack":true,"keep_until":"2026-12-15T11:00:00.000Z",)"
        R"("deliveries":[)"
        + deliveries + "]}]}");
    MessageHistory::Bounds bounds;
    bounds.deliveriesPerMessage = 10;
    MessageHistory older(path, bounds);
    older.load();
    QCOMPARE(older.messages().size(), 1);
    // The 30 deliveries read from the file are cut to the bound of 10, so loading applies the
    // bounds as well.
    QCOMPARE(older.messages().first().deliveries.size(), 10);
    // The message is kept until 11:00 and it is 09:00, so time is no reason to leave it out: bob
    // is not to get it again.
    QVERIFY(older.owedTo(QStringLiteral("bob"), peer(kRun, 1, 1002, QStringLiteral("bob")), kNow).isEmpty());
    // This has to count although the file names no run and the callback says the connection is
    // still there.
    QVERIFY(older.confirm(
        QStringLiteral("7"), peer(kRun, 1, 1002, QStringLiteral("bob")), kNow, [](qint64) { return true; }));
    QCOMPARE(older.add(message(QString(), false)), QStringLiteral("8"));

    // A file cut short: kept aside, and the ids it names, also those of its
    // half message, are never given again.
    write(R"({"last_id":41,"messages":[{"id":"40","text":"\"id\":\"99\""},{"id":"41","ti)");
    MessageHistory cut(path);
    cut.load();
    QVERIFY(!cut.unreadableNote().isEmpty());
    // The next id follows 41. The "id" with 99 stands inside a message's text and must not be
    // taken for a real one, which would give 100.
    QCOMPARE(cut.add(message(QString(), false)), QStringLiteral("42"));

    // A spoilt file that repeats an id: one message for it.
    write(R"({"last_id":3,"messages":[{"id":"3","text":"first"},{"id":"3","text":"again"}]})");
    MessageHistory repeated(path);
    repeated.load();
    QCOMPARE(repeated.messages().size(), 1);
    // The first entry with an id wins, and the later one is dropped.
    QCOMPARE(repeated.messages().first().text, QStringLiteral("first"));

    write(R"({"messages":[{"id":"12"},{"text":"no id"}]})");
    MessageHistory spoilt(path);
    spoilt.load();
    QCOMPARE(spoilt.messages().size(), 1);
    // Without a last_id the numbering goes on from the highest id found, 12. The entry without an
    // id is left out.
    QCOMPARE(spoilt.add(message(QString(), false)), QStringLiteral("13"));
}

void TestServiceMessageHistory::failedWritesLoggedOnce()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("state"));
    // A file where the folder should be: nothing can be written.
    QFile blocker(folder);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Stands before the history so that its first failure is caught too.
    LogCapture log;
    MessageHistory history(folder + QStringLiteral("/messages.json"));
    QString error;
    history.add(message(QString(), false));
    history.add(message(QString(), false));
    QVERIFY(!history.writeNow(&error));
    QVERIFY2(!error.isEmpty(), qPrintable(error));
    QVERIFY(history.unsaved());
    // Two messages were added and a write was forced, yet the failure is logged once, so a full or
    // broken disk does not flood the log.
    QCOMPARE(log.lines().filter(QStringLiteral("Cannot keep the message history")).size(), 1);

    QVERIFY(QFile::remove(folder));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::setPermissions(
        folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    // Sets the earlier failure line apart, so that the checks below see only what is logged from
    // here on.
    log.mark();
    // The messages held back by the failure are written now that the folder exists, and unsaved()
    // turns false.
    QVERIFY(history.flush());
    QVERIFY(!history.unsaved());
    QCOMPARE(log.lines(),
        QStringList {
            QStringLiteral("INFO The message history %1/messages.json is written again").arg(folder) });
    log.mark();
    history.add(message(QString(), false));
    // Later writes that succeed stay silent: the recovery is announced once, like the failure.
    QVERIFY(log.lines().isEmpty());
}

QTEST_GUILESS_MAIN(TestServiceMessageHistory)
#include "tst_rules_message_history.moc"
