// The admins' message history: which sessions a message reached and which
// confirmed it (each once, only where it was asked for and delivered), what
// is owed to a session that starts while a message is kept, the bound, and
// the file across a restart.
#include "MessageHistory.h"
#include "utils/Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using agent::linux_platform::MessageHistory;

namespace {

// Every time in these tests is this instant or an offset from it, so the expiry checks never
// depend on the machine's clock.
const QDateTime kNow = QDateTime::fromString(QStringLiteral("2026-12-15T09:00:00Z"), Qt::ISODate);

// An empty user addresses everyone. The id stays unset here: the tests take it from what add()
// returns.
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
    // With 0 seconds keepUntil stays unset, which is how a message is marked as not kept for later
    // sessions.
    if (keepSeconds)
        m.keepUntil = kNow.addSecs(keepSeconds);
    return m;
}

// The uid follows the connection, not the name: connection 1 gives uid 1001, connection 2 gives
// 1002.
MessageHistory::Delivery to(qint64 connection, const QString& user)
{
    MessageHistory::Delivery d;
    d.connection = connection;
    d.uid = 1000 + connection;
    d.user = user;
    d.delivered = kNow;
    return d;
}

} // namespace

class TestServiceMessageHistory : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void confirmations_data();
    void confirmations();
    void keptMessagesOwedToNewSessions();
    void boundedAndKept();
};

void TestServiceMessageHistory::confirmations_data()
{
    QTest::addColumn<bool>("ack");
    QTest::addColumn<qint64>("confirmingConnection");
    QTest::addColumn<bool>("accepted");
    // Counted out of two deliveries, to connections 1 and 2: one confirmation leaves 1, a refused
    // one leaves 2. A message that asked for no confirmation counts as 0 unconfirmed although it
    // reached both.
    QTest::addColumn<int>("unconfirmedAfter");

    QTest::newRow("asked for, by a reached session") << true << qint64(1) << true << 1;
    QTest::newRow("asked for, by a session it never reached") << true << qint64(7) << false << 2;
    QTest::newRow("not asked for") << false << qint64(1) << false << 0;
}

void TestServiceMessageHistory::confirmations()
{
    QFETCH(bool, ack);
    QFETCH(qint64, confirmingConnection);
    QFETCH(bool, accepted);
    QFETCH(int, unconfirmedAfter);

    MessageHistory history;
    const QString id = history.add(message(QString(), ack));
    history.delivered(id, to(1, QStringLiteral("alice")));
    history.delivered(id, to(2, QStringLiteral("bob")));
    QCOMPARE(history.confirm(id, confirmingConnection, kNow.addSecs(5)), accepted);
    QVERIFY(!history.confirm(id, confirmingConnection, kNow.addSecs(6))); // once
    // An id the history does not hold is refused, even from a connection that was reached.
    QVERIFY(!history.confirm(QStringLiteral("999"), 1, kNow));
    QCOMPARE(history.find(id)->unconfirmed().size(), unconfirmedAfter);
}

void TestServiceMessageHistory::keptMessagesOwedToNewSessions()
{
    MessageHistory history;
    const QString forAlice = history.add(message(QStringLiteral("alice"), true, 600));
    const QString forAll = history.add(message(QString(), false, 60));
    history.add(message(QString(), false)); // not kept
    history.delivered(forAlice, to(1, QStringLiteral("alice")));

    // Keeps the order of the list, so the comparisons below also check that owed messages come in
    // the order they were added.
    const auto ids = [](const QList<MessageHistory::Message>& messages) {
        QStringList out;
        for (const MessageHistory::Message& m : messages)
            out.append(m.id);
        return out;
    };
    // Connection 3 is owed alice's message although connection 1 already had it: deliveries count
    // per connection, not per user. Asking records no delivery, so the same connection can be
    // asked about again below.
    QCOMPARE(ids(history.owedTo(QStringLiteral("alice"), 3, kNow.addSecs(30))),
        (QStringList { forAlice, forAll }));
    QCOMPARE(ids(history.owedTo(QStringLiteral("alice"), 1, kNow.addSecs(30))), QStringList { forAll });
    QCOMPARE(ids(history.owedTo(QStringLiteral("bob"), 4, kNow.addSecs(30))), QStringList { forAll });
    // The end of the keeping time is exclusive: at exactly 60 s the 60 s message is no longer
    // owed, and at exactly 600 s neither is the other.
    QCOMPARE(ids(history.owedTo(QStringLiteral("alice"), 3, kNow.addSecs(60))), QStringList { forAlice });
    QCOMPARE(ids(history.owedTo(QStringLiteral("alice"), 3, kNow.addSecs(600))), QStringList());
}

void TestServiceMessageHistory::boundedAndKept()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("messages.json"));
    QString last;
    {
        // The inner scope destroys this history before the next one loads, so what is read back
        // can only come from the file.
        MessageHistory history(path, 3);
        history.load();
        // Ids run from 1 to 5 and the bound of 3 drops the oldest, leaving 3, 4 and 5. The line
        // break and the quote in the user name must survive being written and read back.
        for (int i = 0; i < 5; ++i)
            last = history.add(message(QStringLiteral("alice\n\"x"), true));
        // Has to be in the file too: the confirmation after the restart is accepted only for a
        // connection the message reached.
        history.delivered(last, to(1, QStringLiteral("alice\n\"x")));
        QCOMPARE(history.messages().size(), 3);
    }
    MessageHistory restarted(path, 3);
    restarted.load();
    QCOMPARE(restarted.messages().size(), 3);
    QCOMPARE(restarted.messages().first().id, QStringLiteral("3"));
    QCOMPARE(restarted.messages().last().user, QStringLiteral("alice\n\"x"));
    // A confirmation that comes after the restart still counts; ids go on.
    QVERIFY(restarted.confirm(last, 1, kNow.addSecs(9)));
    // The bound applies again, so the file now holds 4, 5 and 6.
    QCOMPARE(restarted.add(message(QString(), false)), QStringLiteral("6"));

    // A file it cannot read is kept aside with its whole messages kept; the
    // message read half (cut in the middle) is not.
    QFile kept(path);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    const QByteArray whole = kept.readAll();
    kept.close();
    QFile broken(path);
    QVERIFY(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Cutting before the last "id" key leaves message 6 incomplete, so 4 and 5 are the two
    // expected back.
    broken.write(whole.left(whole.lastIndexOf("\"id\"")));
    broken.close();
    MessageHistory unreadable(path);
    unreadable.load();
    QCOMPARE(unreadable.messages().size(), 2);
    QVERIFY2(unreadable.unreadableNote().contains(QLatin1String(".unreadable-")),
        qPrintable(unreadable.unreadableNote()));
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList({ QStringLiteral("*.unreadable-*") }).size(), 1);
}

QTEST_GUILESS_MAIN(TestServiceMessageHistory)
#include "tst_service_message_history.moc"
