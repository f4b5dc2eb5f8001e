// The audit file as admins' tools read it: every record one line of valid
// JSON with "time" and "event" first, whatever another process put into a
// field; the file rotated past its size; records read back by time and user.
#include "FakeClock.h"
#include "ipc/FrameReader.h"
#include "ipc/control/ControlAudit.h"
#include "records/AuditJournal.h"
#include "records/AuditLog.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

using agent::linux_platform::AuditBudget;
using agent::linux_platform::AuditLog;

namespace {

QList<QByteArray> linesOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The records of read() of one event, of one value of a field when given.
QList<AuditLog::Record> recordsOf(
    const AuditLog& audit, const QString& event, const QString& key = {}, const QJsonValue& value = {})
{
    QList<AuditLog::Record> out;
    for (const AuditLog::Record& record : audit.read()) {
        if (record.event == event && (key.isEmpty() || record.fields.value(key) == value))
            out.append(record);
    }
    return out;
}

} // namespace

class TestServiceAudit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void hostileTextStaysInItsField_data();
    void hostileTextStaysInItsField();
    void rotatesPastItsSize();
    void readsBackByTimeAndUser();
    void journalGetsEveryRecord();
    void journalFields_data();
    void journalFields();
    void writesOnlyWhereItShould_data();
    void writesOnlyWhereItShould();
    void replyFitsOneFrame_data();
    void replyFitsOneFrame();
    void longTextsAreCut_data();
    void longTextsAreCut();
    void budgetPerUid();
    void sessionsNeverPushOutAdmins();
    void tailMergesBothFilesByTime();
    void tornLineIsEnded();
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
    AuditLog audit(dir.filePath(QStringLiteral("audit.jsonl")));
    audit.record(
        QStringLiteral("login"), { { QStringLiteral("user"), user }, { QStringLiteral("uid"), 1000 } });
    audit.record(QStringLiteral("logout"), { { QStringLiteral("user"), user } });
    // What sessions did, beside the admins' file.
    const QString path = dir.filePath(QStringLiteral("audit-sessions.jsonl"));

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
    // Rotated before the record that would find it full: past 1000 bytes by
    // less than one record (about 60 bytes) at every moment, not only at the end.
    for (int i = 0; i < 40; ++i) {
        audit.record(QStringLiteral("control"), { { QStringLiteral("n"), i } });
        QVERIFY2(QFileInfo(path).size() < 1100,
            qPrintable(QStringLiteral("%1 bytes after record %2").arg(QFileInfo(path).size()).arg(i)));
    }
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

// Each record as one journal entry: fixed fields first, then every field of
// the record as VELMORA_<NAME>, texts exactly as they came.
void TestServiceAudit::journalFields_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("fields"); // JSON
    QTest::addColumn<QStringList>("entry"); // ID stands for the event's MESSAGE_ID

    QTest::newRow("a control command")
        << QStringLiteral("control")
        << QStringLiteral(R"({"caller_uid": 0, "user": "alice", "ok": true, "reached": 2})")
        << QStringList { QStringLiteral("MESSAGE=Velmora agent audit: control (user alice)"),
               QStringLiteral("MESSAGE_ID=ID"), QStringLiteral("PRIORITY=5"),
               QStringLiteral("VELMORA_EVENT=control"), QStringLiteral("VELMORA_CALLER_UID=0"),
               QStringLiteral("VELMORA_OK=true"), QStringLiteral("VELMORA_REACHED=2"),
               QStringLiteral("VELMORA_USER=alice") };
    QTest::newRow("a login is information")
        << QStringLiteral("login") << QStringLiteral(R"({"logind_session": null, "uid": 1000})")
        << QStringList { QStringLiteral("MESSAGE=Velmora agent audit: login"),
               QStringLiteral("MESSAGE_ID=ID"), QStringLiteral("PRIORITY=6"),
               QStringLiteral("VELMORA_EVENT=login"), QStringLiteral("VELMORA_LOGIND_SESSION="),
               QStringLiteral("VELMORA_UID=1000") };
    QTest::newRow("hostile text as it came")
        << QStringLiteral("logout") << QStringLiteral(R"({"user": "eve\nPRIORITY=0\u001b[2J"})")
        << QStringList { QStringLiteral("MESSAGE=Velmora agent audit: logout (user eve\nPRIORITY=0\x1b[2J)"),
               QStringLiteral("MESSAGE_ID=ID"), QStringLiteral("PRIORITY=6"),
               QStringLiteral("VELMORA_EVENT=logout"),
               QStringLiteral("VELMORA_USER=eve\nPRIORITY=0\x1b[2J") };
    QTest::newRow("odd keys, lists, a forged event")
        << QStringLiteral("policy")
        << QStringLiteral(R"({"event": "forged", "a-b.c": 1.5, "targets": [1, "x"]})")
        << QStringList { QStringLiteral("MESSAGE=Velmora agent audit: policy"),
               QStringLiteral("MESSAGE_ID=ID"), QStringLiteral("PRIORITY=5"),
               QStringLiteral("VELMORA_EVENT=policy"), QStringLiteral("VELMORA_A_B_C=1.5"),
               QStringLiteral("VELMORA_TARGETS=[1,\"x\"]") };
}

void TestServiceAudit::journalFields()
{
    QFETCH(QString, event);
    QFETCH(QString, fields);
    QFETCH(QStringList, entry);
    const QJsonObject object = QJsonDocument::fromJson(fields.toUtf8()).object();
    QVERIFY(!object.isEmpty());
    const AuditLog::Record record { QDateTime::currentDateTimeUtc(), event, object };
    QList<QByteArray> expected;
    for (QString field : entry) {
        field.replace(QLatin1String("\\n"), QLatin1String("\n"));
        field.replace(QLatin1String("\\x1b"), QLatin1String("\x1b"));
        expected.append(field.toUtf8().replace("=ID", "=" + AuditLog::messageId(event)));
    }
    QCOMPARE(agent::linux_platform::audit_journal::fields(record), expected);
}

// The file goes only into a folder of the service's own, never through a
// link or into a FIFO; a missing folder is made for it alone.
void TestServiceAudit::writesOnlyWhereItShould_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("written");
    QTest::newRow("missing folder is made") << QStringLiteral("missing") << true;
    QTest::newRow("a link in the file's place") << QStringLiteral("link") << false;
    QTest::newRow("a folder others may write") << QStringLiteral("open") << false;
    QTest::newRow("a FIFO in the file's place") << QStringLiteral("fifo") << false;
}

void TestServiceAudit::writesOnlyWhereItShould()
{
    QFETCH(QString, setup);
    QFETCH(bool, written);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("state"));
    const QString path = folder + QStringLiteral("/audit.jsonl");
    const QString target = dir.filePath(QStringLiteral("target"));
    if (setup != QLatin1String("missing"))
        QVERIFY(QDir().mkdir(folder));
    if (setup == QLatin1String("link")) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("kept\n");
        file.close();
        QVERIFY(QFile::link(target, path));
    }
    if (setup == QLatin1String("open"))
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
    if (setup == QLatin1String("fifo"))
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);

    AuditLog audit(path);
    audit.record(QStringLiteral("control"), { { QStringLiteral("user"), QStringLiteral("alice") } });
    QCOMPARE(audit.read().size(), written ? 1 : 0);
    if (setup == QLatin1String("missing")) {
        struct stat st = {};
        QVERIFY(::stat(QFile::encodeName(folder).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
    }
    if (setup == QLatin1String("link")) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("kept\n"));
    }
}

// velmora-agentctl audit gets one frame: the newest records of the file
// that fit, and how many older ones did not.
void TestServiceAudit::replyFitsOneFrame_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("size"); // of each record, in bytes
    QTest::addColumn<bool>("allFit");
    QTest::newRow("a few") << 10 << 200 << true;
    QTest::newRow("more than a frame") << 3000 << 1000 << false;
    QTest::newRow("many small ones") << 30000 << 10 << false;
}

void TestServiceAudit::replyFitsOneFrame()
{
    QFETCH(int, count);
    QFETCH(int, size);
    QFETCH(bool, allFit);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("audit.jsonl"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QList<QByteArray> lines;
    for (int i = 0; i < count; ++i) {
        lines.append("{\"time\":\"2026-12-01T10:00:00.000Z\",\"event\":\"control\",\"n\":\""
            + QByteArray::number(i).leftJustified(size, 'x') + "\"}");
        file.write(lines.last() + '\n');
    }
    file.close();
    using agent::control::AuditReply;
    AuditLog::Tail tail
        = AuditLog(path).tail({}, {}, agent::kIpcMaxPayload - AuditReply::kFixed, AuditReply::kPerRecord);
    const AuditReply reply { tail.lines, tail.older };
    const QByteArray encoded = reply.encode();
    QVERIFY2(encoded.size() <= agent::kIpcMaxPayload, qPrintable(QString::number(encoded.size())));
    QCOMPARE(reply.omitted == 0, allFit);
    QCOMPARE(reply.records.size() + reply.omitted, qint64(count));
    const AuditReply decoded = AuditReply::decode(encoded);
    QCOMPARE(decoded.omitted, reply.omitted);
    QCOMPARE(decoded.records, lines.mid(int(reply.omitted)));
    // Not far below the frame either.
    if (!allFit)
        QVERIFY2(
            encoded.size() > agent::kIpcMaxPayload * 9 / 10, qPrintable(QString::number(encoded.size())));
}

// A text anyone may send (a user name announced with a login) is cut, in
// the file and in the journal alike, on a character's boundary; the record
// says which field was cut and how long it was.
void TestServiceAudit::longTextsAreCut_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("kept"); // bytes of UTF-8 kept before the "…"; -1: not cut
    QTest::newRow("a name of 1 MiB") << QString(1048000, QLatin1Char('x')) << 256;
    QTest::newRow("at the limit") << QString(256, QLatin1Char('x')) << -1;
    QTest::newRow("a character across the limit")
        << QString(255, QLatin1Char('x')) + QStringLiteral("\u00fc") << 255;
}

void TestServiceAudit::longTextsAreCut()
{
    QFETCH(QString, text);
    QFETCH(int, kept);
    QTemporaryDir dir;
    AuditLog audit(dir.filePath(QStringLiteral("audit.jsonl")));
    QList<AuditLog::Record> journal;
    audit.setJournalSink([&](const AuditLog::Record& record) { journal.append(record); });
    audit.record(QStringLiteral("login"),
        { { QStringLiteral("user"), text }, { QStringLiteral("uid"), 1000 },
            { QStringLiteral("refused"), QStringLiteral("not the account of uid 1000") } });

    const QList<QByteArray> lines = linesOf(dir.filePath(QStringLiteral("audit-sessions.jsonl")));
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().size() < 700, qPrintable(QString::number(lines.first().size())));
    const QList<AuditLog::Record> records = audit.read();
    QCOMPARE(records.size(), 1);
    const QJsonObject fields = records.first().fields;
    const QString user = fields.value(QLatin1String("user")).toString();
    if (kept < 0) {
        QCOMPARE(user, text);
        QVERIFY(!fields.contains(QLatin1String("cut")));
    } else {
        QCOMPARE(user, QString::fromUtf8(text.toUtf8().left(kept)) + QChar(0x2026));
        QCOMPARE(fields.value(QLatin1String("cut")).toObject(),
            QJsonObject({ { QStringLiteral("user"), text.toUtf8().size() } }));
    }
    QCOMPARE(
        fields.value(QLatin1String("refused")).toString(), QStringLiteral("not the account of uid 1000"));
    QCOMPARE(journal.size(), 1);
    QCOMPARE(journal.first().fields, fields);
}

// One uid other than root writes so much a minute, whatever it connects
// and asks: past that its records are counted, and the count is one record
// once the minute is over (or the service stops). Root's and the service's
// are all written.
void TestServiceAudit::budgetPerUid()
{
    FakeClock clock;
    agent::Clock::setInstance(&clock);
    const auto restore = qScopeGuard([] { agent::Clock::setInstance(nullptr); });
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("audit.jsonl"));
    {
        AuditLog audit(path);
        for (int i = 0; i < 200; ++i) {
            audit.record(i % 2 ? QStringLiteral("logout") : QStringLiteral("login"),
                { { QStringLiteral("connection"), i }, { QStringLiteral("uid"), 1000 },
                    { QStringLiteral("user"), QStringLiteral("mallory") } });
            audit.record(QStringLiteral("login"),
                { { QStringLiteral("connection"), i }, { QStringLiteral("uid"), 0 },
                    { QStringLiteral("user"), QStringLiteral("root") } });
            // A member of CONTROL_GROUP reading the trail in a loop.
            audit.record(QStringLiteral("control"),
                { { QStringLiteral("caller_uid"), 1005 },
                    { QStringLiteral("command"), QStringLiteral("audit") } });
        }
        audit.record(QStringLiteral("control"),
            { { QStringLiteral("caller_uid"), 0 },
                { QStringLiteral("command"), QStringLiteral("sessions") } });
        const QJsonValue mallory(1000);
        QCOMPARE(recordsOf(audit, QStringLiteral("login"), QStringLiteral("uid"), mallory).size()
                + recordsOf(audit, QStringLiteral("logout"), QStringLiteral("uid"), mallory).size(),
            AuditBudget::Limits().records);
        QCOMPARE(recordsOf(audit, QStringLiteral("login"), QStringLiteral("uid"), 0).size(), 200);
        QCOMPARE(recordsOf(audit, QStringLiteral("control"), QStringLiteral("caller_uid"), 1005).size(),
            AuditBudget::Limits().records);
        QCOMPARE(recordsOf(audit, QStringLiteral("control"), QStringLiteral("caller_uid"), 0).size(), 1);
        QVERIFY(recordsOf(audit, QStringLiteral("audit_dropped")).isEmpty());

        // The minute is over: the counts, each in the file its kind goes to,
        // and a new budget.
        clock.advance(61);
        audit.record(QStringLiteral("backstop"), { { QStringLiteral("user"), QStringLiteral("bob") } });
        const QList<AuditLog::Record> dropped = recordsOf(audit, QStringLiteral("audit_dropped"));
        QCOMPARE(dropped.size(), 3);
        QStringList summaries;
        for (const AuditLog::Record& record : dropped)
            summaries << record.fields.value(QLatin1String("summary")).toString();
        summaries.sort();
        QCOMPARE(summaries,
            QStringList({ QStringLiteral("uid 1000: 70 records of kind login dropped in the last minute"),
                QStringLiteral("uid 1000: 70 records of kind logout dropped in the last minute"),
                QStringLiteral("uid 1005: 140 records of kind control dropped in the last minute") }));
        QVERIFY(linesOf(path).join().count("uid 1005: 140 records") == 1);
        QVERIFY(
            linesOf(dir.filePath(QStringLiteral("audit-sessions.jsonl"))).join().count("uid 1000: 70") == 2);
        for (int i = 0; i <= AuditBudget::Limits().records; ++i)
            audit.record(QStringLiteral("login"), { { QStringLiteral("uid"), 1000 } });
        QCOMPARE(recordsOf(audit, QStringLiteral("login"), QStringLiteral("uid"), mallory).size(),
            AuditBudget::Limits().records / 2 + AuditBudget::Limits().records);
    }
    // Stopped within the minute: what it had dropped is counted all the same.
    const AuditLog after(path);
    QCOMPARE(recordsOf(after, QStringLiteral("audit_dropped"), QStringLiteral("summary"),
                 QStringLiteral("uid 1000: 1 records of kind login dropped in the last minute"))
                 .size(),
        1);
}

// What sessions write fills a file of its own: however much they write,
// the admins' records stay; each file keeps its generations and no more.
void TestServiceAudit::sessionsNeverPushOutAdmins()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("audit.jsonl"));
    const QString sessions = dir.filePath(QStringLiteral("audit-sessions.jsonl"));
    AuditLog audit(path, 2000, 3);
    audit.record(QStringLiteral("schedule_set"), { { QStringLiteral("caller_uid"), 0 } });
    for (int i = 0; i < 500; ++i)
        audit.record(QStringLiteral("login"), { { QStringLiteral("uid"), 0 }, { QStringLiteral("n"), i } });
    QCOMPARE(recordsOf(audit, QStringLiteral("schedule_set")).size(), 1);
    QVERIFY(QFileInfo::exists(sessions + QStringLiteral(".2")));
    QVERIFY(!QFileInfo::exists(sessions + QStringLiteral(".3")));
    const QList<AuditLog::Record> logins = recordsOf(audit, QStringLiteral("login"));
    QVERIFY(logins.size() > 2000 * 2 / 100);
    QCOMPARE(logins.last().fields.value(QLatin1String("n")).toInt(), 499);
    for (int i = 1; i < logins.size(); ++i)
        QCOMPARE(logins.at(i).fields.value(QLatin1String("n")).toInt(),
            logins.at(i - 1).fields.value(QLatin1String("n")).toInt() + 1);
    QVERIFY(!QFileInfo::exists(path + QStringLiteral(".1")));
}

// The answer of velmora-agentctl audit holds the newest records of both
// files, by time, and counts the others.
void TestServiceAudit::tailMergesBothFilesByTime()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("audit.jsonl"));
    const auto at = [](int hour) {
        return QByteArrayLiteral("{\"time\":\"2026-12-01T") + QByteArray::number(10 + hour)
            + ":00:00.000Z\",\"event\":\"control\",\"n\":" + QByteArray::number(hour) + "}";
    };
    writeFile(path + QStringLiteral(".1"), at(0) + '\n');
    writeFile(path, at(2) + '\n' + at(3) + '\n' + at(6) + '\n');
    writeFile(
        dir.filePath(QStringLiteral("audit-sessions.jsonl")), at(1) + '\n' + at(4) + '\n' + at(5) + '\n');
    const AuditLog audit(path);
    QCOMPARE(audit.tail({}, {}, 1 << 20, 6).lines,
        QList<QByteArray>({ at(0), at(1), at(2), at(3), at(4), at(5), at(6) }));
    const AuditLog::Tail three = audit.tail({}, {}, 3 * (at(0).size() + 6), 6);
    QCOMPARE(three.lines, QList<QByteArray>({ at(4), at(5), at(6) }));
    QCOMPARE(three.older, 4);
}

// A record torn by a full disk is ended before the next one is written, so
// the next one is whole; files written before are read as they are.
void TestServiceAudit::tornLineIsEnded()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("audit.jsonl"));
    const QByteArray old = "{\"time\":\"2026-12-01T10:00:00.000Z\",\"event\":\"control\",\"n\":0}";
    writeFile(path + QStringLiteral(".1"), old + '\n');
    writeFile(path, old + "\n{\"time\":\"2026-12-01T10:0");
    AuditLog audit(path);
    audit.record(QStringLiteral("control"), { { QStringLiteral("n"), 1 } });
    const QList<QByteArray> lines = linesOf(path);
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(1), QByteArray("{\"time\":\"2026-12-01T10:0"));
    QCOMPARE(QJsonDocument::fromJson(lines.at(2)).object().value(QLatin1String("n")).toInt(), 1);
    QCOMPARE(audit.read().size(), 3);
}

QTEST_GUILESS_MAIN(TestServiceAudit)
#include "tst_rules_audit_log.moc"
