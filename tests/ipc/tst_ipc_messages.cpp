// The message a session is sent, read as the tray agent reads it: an admin's
// message names itself by id and asks for a confirmation only with a true
// "ack" and an id to confirm; readers of level and text see no difference.
#include "ipc/pickle/Pickle.h"
#include "ipc/session/Messages.h"
#include "ipc/session/Notices.h"

#include <QtTest>

class TestIpcMessages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void confirmationAsked_data()
    {
        QTest::addColumn<QVariantMap>("payload");
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("ack");
        const QString text = QStringLiteral("message");
        QTest::newRow("plain, as older services send it")
            << QVariantMap { { text, QStringLiteral("hi") } } << QString() << false;
        QTest::newRow("id, no ack") << QVariantMap { { text, QStringLiteral("hi") },
            { QStringLiteral("id"), QStringLiteral("4") } }
                                    << QStringLiteral("4") << false;
        QTest::newRow("id and ack") << QVariantMap { { text, QStringLiteral("hi") },
            { QStringLiteral("id"), QStringLiteral("4") }, { QStringLiteral("ack"), true } }
                                    << QStringLiteral("4") << true;
        QTest::newRow("ack without an id to confirm")
            << QVariantMap { { text, QStringLiteral("hi") }, { QStringLiteral("ack"), true } } << QString()
            << false;
        QTest::newRow("ack that is not a truth value") << QVariantMap { { text, QStringLiteral("hi") },
            { QStringLiteral("id"), QStringLiteral("4") }, { QStringLiteral("ack"), QStringLiteral("yes") } }
                                                       << QStringLiteral("4") << false;
        QTest::newRow("ack false") << QVariantMap { { text, QStringLiteral("hi") },
            { QStringLiteral("id"), QStringLiteral("4") }, { QStringLiteral("ack"), false } }
                                   << QStringLiteral("4") << false;
    }
    void confirmationAsked()
    {
        QFETCH(QVariantMap, payload);
        QFETCH(QString, id);
        QFETCH(bool, ack);
        const agent::UserMessage read = agent::UserMessage::decode(agent::pickle::dumps(payload));
        QCOMPARE(read.message, QStringLiteral("hi"));
        QCOMPARE(read.id, id);
        QCOMPARE(read.ack, ack);
    }

    // What the service writes comes back whole; a message without an id
    // or confirmation keeps the two keys older agents know.
    void roundTrip()
    {
        const agent::UserMessage asked { QStringLiteral("warning"), QStringLiteral("read me"),
            QStringLiteral("12"), true };
        const agent::UserMessage back = agent::UserMessage::decode(asked.encode());
        QCOMPARE(back.level, asked.level);
        QCOMPARE(back.id, QStringLiteral("12"));
        QVERIFY(back.ack);
        const agent::UserMessage plain { QStringLiteral("info"), QStringLiteral("x"), QString(), false };
        QCOMPARE(plain.toMap().keys(), (QStringList { QStringLiteral("level"), QStringLiteral("message") }));
    }

    // A planned logoff's notice: the English sentence under "message" for
    // agents that read only that, and the fields to build it anew; what an
    // agent does not know as a notice is none.
    void logoffNotice()
    {
        const QDateTime at(QDate(2027, 1, 1), QTime(18, 0), Qt::UTC);
        const agent::LogoffNotice warning { agent::LogoffNotice::Kind::Warning, at, 600,
            QStringLiteral("Disk swap"), {} };
        const QVariantMap map = agent::decodeMapping(warning.encode());
        QCOMPARE(map.value(QStringLiteral("level")).toString(), QStringLiteral("warning"));
        QCOMPARE(map.value(QStringLiteral("message")).toString(),
            QStringLiteral(
                "This session will be logged off at %1 (in 10 minutes) for a planned logoff. Save your "
                "work.\n\nDisk swap")
                .arg(at.toLocalTime().toString(QStringLiteral("HH:mm"))));
        QCOMPARE(map.value(QStringLiteral("notice")).toString(), QStringLiteral("logoff_warning"));
        QCOMPARE(map.value(QStringLiteral("at")).toString(), QStringLiteral("2027-01-01T18:00:00Z"));
        QCOMPARE(map.value(QStringLiteral("seconds")).toLongLong(), 600);
        QCOMPARE(map.value(QStringLiteral("text")).toString(), QStringLiteral("Disk swap"));
        const std::optional<agent::LogoffNotice> back = agent::LogoffNotice::fromMap(map);
        QVERIFY(back);
        QCOMPARE(back->at, at);
        QCOMPARE(back->secondsLeft, 600);
        QCOMPARE(back->adminText, QStringLiteral("Disk swap"));

        const QVariantMap cancelled
            = agent::LogoffNotice { agent::LogoffNotice::Kind::Cancelled, at, 0, {}, {} }.toMap();
        QCOMPARE(cancelled.value(QStringLiteral("notice")).toString(), QStringLiteral("logoff_cancelled"));
        QVERIFY(!cancelled.contains(QStringLiteral("seconds")));
        QVERIFY(agent::LogoffNotice::fromMap(cancelled));

        QVariantMap unknown = map;
        unknown.insert(QStringLiteral("notice"), QStringLiteral("maintenance_window"));
        QVERIFY(!agent::LogoffNotice::fromMap(unknown));
        QVERIFY(!agent::LogoffNotice::fromMap({ { QStringLiteral("message"), QStringLiteral("plain") } }));
    }
};

QTEST_GUILESS_MAIN(TestIpcMessages)
#include "tst_ipc_messages.moc"
