// The audit file as admins' tools read it: every record one line of valid
// JSON with "time" and "event" first, whatever another process put into a
// field; the file rotated past its size; records read back by time and user.
#include "AuditLog.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using agent::linux_platform::AuditLog;

class TestServiceAudit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void hostileTextStaysInItsField_data();
    void hostileTextStaysInItsField();
    void rotatesPastItsSize();
    void readsBackByTimeAndUser();
    void journalGetsEveryRecord();
};

void TestServiceAudit::hostileTextStaysInItsField_data()
{
    QTest::addColumn<QString>("user");
    QTest::newRow("plain") << QStringLiteral("alice");
    QTest::newRow("newline forging a record")
        << QStringLiteral("bob\n{\"time\":\"2026-01-01T00:00:00.000Z\",\"event\":\"policy\"}");
    QTest::newRow("quote and brace") << QStringLiteral("\"},\"event\":\"x");
    QTest::newRow("terminal escape") << QStringLiteral("\x1b[2Jroot");
    QTest::newRow("not ASCII") << QStringLiteral("J\u00fcrgen \u2028 \U0001F600");
}

void TestServiceAudit::hostileTextStaysInItsField()
{
    QFETCH(QString, user);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("audit.jsonl"));
    AuditLog audit(path);
    audit.record(
        QStringLiteral("login"), { { QStringLiteral("user"), user }, { QStringLiteral("uid"), 1000 } });
    audit.record(QStringLiteral("logout"), { { QStringLiteral("user"), user } });

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 3); // two records and the empty rest after the last newline
    QVERIFY(lines.at(0).startsWith("{\"time\":\""));
    QVERIFY(lines.at(0).contains("\",\"event\":\"login\","));
    QJsonParseError error;
    const QJsonObject first = QJsonDocument::fromJson(lines.at(0), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(first.value(QLatin1String("user")).toString(), user);
    QCOMPARE(first.value(QLatin1String("uid")).toInt(), 1000);
    QVERIFY(first.value(QLatin1String("time")).toString().endsWith(QLatin1Char('Z')));
    QCOMPARE(QFileInfo(path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
        QFileDevice::Permissions());
}

void TestServiceAudit::rotatesPastItsSize()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("audit.jsonl"));
    AuditLog audit(path, 1000);
    for (int i = 0; i < 40; ++i)
        audit.record(QStringLiteral("control"), { { QStringLiteral("n"), i } });
    QVERIFY(QFileInfo(path).size() < 1100);
    QVERIFY(QFileInfo::exists(path + QStringLiteral(".1")));
    // The newest records are read from both files, in order, none twice.
    const QList<AuditLog::Record> records = audit.read();
    QVERIFY(records.size() > 10);
    for (int i = 1; i < records.size(); ++i)
        QCOMPARE(records.at(i).fields.value(QLatin1String("n")).toInt(),
            records.at(i - 1).fields.value(QLatin1String("n")).toInt() + 1);
    QCOMPARE(records.last().fields.value(QLatin1String("n")).toInt(), 39);
}

void TestServiceAudit::readsBackByTimeAndUser()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("audit.jsonl"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("{\"time\":\"2026-12-01T10:00:00.000Z\",\"event\":\"login\",\"user\":\"alice\"}\n"
               "not a record\n"
               "{\"time\":\"2026-12-02T10:00:00.000Z\",\"event\":\"control\",\"target\":\"alice\"}\n"
               "{\"time\":\"2026-12-03T10:00:00.000Z\",\"event\":\"login\",\"user\":\"bob\"}\n");
    file.close();
    AuditLog audit(path);
    QCOMPARE(audit.read().size(), 3);
    QCOMPARE(audit.read({}, QStringLiteral("alice")).size(), 2);
    const QList<AuditLog::Record> recent
        = audit.read(QDateTime::fromString(QStringLiteral("2026-12-02T00:00:00Z"), Qt::ISODate));
    QCOMPARE(recent.size(), 2);
    QCOMPARE(recent.first().event, QStringLiteral("control"));
}

void TestServiceAudit::journalGetsEveryRecord()
{
    AuditLog audit { QString() }; // journal only
    QList<AuditLog::Record> sent;
    audit.setJournalSink([&](const AuditLog::Record& record) { sent.append(record); });
    audit.record(QStringLiteral("backstop"), { { QStringLiteral("user"), QStringLiteral("alice") } });
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().event, QStringLiteral("backstop"));
    // One fixed id per kind: the same for every record of a kind, another for another kind.
    QCOMPARE(AuditLog::messageId(QStringLiteral("backstop")).size(), 32);
    QCOMPARE(
        AuditLog::messageId(QStringLiteral("backstop")), AuditLog::messageId(QStringLiteral("backstop")));
    QVERIFY(AuditLog::messageId(QStringLiteral("backstop")) != AuditLog::messageId(QStringLiteral("login")));
}

QTEST_GUILESS_MAIN(TestServiceAudit)
#include "tst_service_audit.moc"
