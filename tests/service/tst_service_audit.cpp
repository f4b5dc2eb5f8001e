// The audit file as admins' tools read it: every record one line of valid
// JSON with "time" and "event" first, whatever another process put into a
// field; the file rotated past its size; records read back by time and user.
#include "AuditJournal.h"
#include "AuditLog.h"
#include "ipc/ControlAudit.h"
#include "ipc/FrameReader.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

using agent::linux_platform::AuditLog;

// Checks the audit log from both ends: some tests write through AuditLog and inspect the raw
// bytes, others write the file by hand and read it back through AuditLog. Journal tests need no
// file and look at the record given to the sink or at the entry built from it. Where a slot has a
// twin ending in _data, Qt Test runs it once per row and QFETCH picks up that row's columns. Tests
// that touch the disk work in their own temporary directory, so no state passes between them and
// their order does not matter.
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
};

void TestServiceAudit::hostileTextStaysInItsField_data()
{
    QTest::addColumn<QString>("user");
    QTest::newRow("plain") << QStringLiteral("alice");
    // Written raw, this newline would break both records in two, and the split in the test would
    // give 5 pieces instead of 3.
    QTest::newRow("newline forging a record")
        << QStringLiteral("bob\n{\"time\":\"2026-01-01T00:00:00.000Z\",\"event\":\"policy\"}");
    // Unescaped, this text would close the string and the object early, leaving a line that no
    // longer parses as one object.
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
    // Read while the AuditLog still exists, so a record must have reached the file by the time
    // record() returns.
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 3); // two records and the empty rest after the last newline
    // The order of "time" and "event" is checked on the raw bytes because QJsonObject sorts its
    // keys and would hide a wrong order.
    QVERIFY(lines.at(0).startsWith("{\"time\":\""));
    QVERIFY(lines.at(0).contains("\",\"event\":\"login\","));
    QJsonParseError error;
    const QJsonObject first = QJsonDocument::fromJson(lines.at(0), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    // Escaping must be lossless: the parsed value equals the input, not a cleaned or shortened
    // form of it.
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
        // The running number identifies each record, so a gap, a repeat or a swap shows up when
        // they are read back.
        audit.record(QStringLiteral("control"), { { QStringLiteral("n"), i } });
        QVERIFY2(QFileInfo(path).size() < 1100,
            qPrintable(QStringLiteral("%1 bytes after record %2").arg(QFileInfo(path).size()).arg(i)));
    }
    QVERIFY(QFileInfo::exists(path + QStringLiteral(".1")));
    // The newest records are read from both files, in order, none twice.
    const QList<AuditLog::Record> records = audit.read();
    // At about 60 bytes each, some 17 records fill a file, so 40 records rotate it twice and leave
    // about 6 in the current one. More than 10 can therefore only come from reading the rotated
    // file too. All 40 are not asked for, as the oldest may be gone.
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
    // Written by hand to fix the times. The second line is not JSON: it must be skipped without
    // ending the read, so 3 of the 4 lines count.
    file.write("{\"time\":\"2026-12-01T10:00:00.000Z\",\"event\":\"login\",\"user\":\"alice\"}\n"
               "not a record\n"
               "{\"time\":\"2026-12-02T10:00:00.000Z\",\"event\":\"control\",\"target\":\"alice\"}\n"
               "{\"time\":\"2026-12-03T10:00:00.000Z\",\"event\":\"login\",\"user\":\"bob\"}\n");
    file.close();
    AuditLog audit(path);
    QCOMPARE(audit.read().size(), 3);
    // The user filter matches the "target" field as well as "user": alice's login and the control
    // command aimed at her make 2. The empty first argument sets no time limit.
    QCOMPARE(audit.read({}, QStringLiteral("alice")).size(), 2);
    // Midnight UTC on 2 December drops the login of the 1st and keeps the control command and
    // bob's login, oldest first.
    const QList<AuditLog::Record> recent
        = audit.read(QDateTime::fromString(QStringLiteral("2026-12-02T00:00:00Z"), Qt::ISODate));
    QCOMPARE(recent.size(), 2);
    QCOMPARE(recent.first().event, QStringLiteral("control"));
}

void TestServiceAudit::journalGetsEveryRecord()
{
    // Braces are needed here: with parentheses, AuditLog audit(QString()) would declare a function
    // instead of an object.
    AuditLog audit { QString() }; // journal only
    QList<AuditLog::Record> sent;
    audit.setJournalSink([&](const AuditLog::Record& record) { sent.append(record); });
    audit.record(QStringLiteral("backstop"), { { QStringLiteral("user"), QStringLiteral("alice") } });
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().event, QStringLiteral("backstop"));
    // One fixed id per kind: the same for every record of a kind, another for another kind.
    QCOMPARE(AuditLog::messageId(QStringLiteral("backstop")).size(), 32);
    // The 32 characters asked for above are a 128-bit id in hexadecimal, the form the journal uses
    // for MESSAGE_ID.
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

    // The record's fields are expected in key order (caller_uid, ok, reached, user), not as typed,
    // since QJsonObject sorts them. PRIORITY=5 is the syslog level notice.
    QTest::newRow("a control command")
        << QStringLiteral("control")
        << QStringLiteral(R"({"caller_uid": 0, "user": "alice", "ok": true, "reached": 2})")
        << QStringList { QStringLiteral("MESSAGE=Velmora agent audit: control (user alice)"),
               QStringLiteral("MESSAGE_ID=ID"), QStringLiteral("PRIORITY=5"),
               QStringLiteral("VELMORA_EVENT=control"), QStringLiteral("VELMORA_CALLER_UID=0"),
               QStringLiteral("VELMORA_OK=true"), QStringLiteral("VELMORA_REACHED=2"),
               QStringLiteral("VELMORA_USER=alice") };
    // Without a user, MESSAGE has no bracketed part. A null value still yields its field, with
    // nothing after the equals sign.
    QTest::newRow("a login is information")
        << QStringLiteral("login") << QStringLiteral(R"({"logind_session": null, "uid": 1000})")
        << QStringList { QStringLiteral("MESSAGE=Velmora agent audit: login"),
               QStringLiteral("MESSAGE_ID=ID"), QStringLiteral("PRIORITY=6"),
               QStringLiteral("VELMORA_EVENT=login"), QStringLiteral("VELMORA_LOGIND_SESSION="),
               QStringLiteral("VELMORA_UID=1000") };
    // The JSON escapes in the raw string become a real newline and escape character once parsed.
    // The newline must stay inside the one VELMORA_USER value and not start a second PRIORITY
    // field.
    QTest::newRow("hostile text as it came")
        << QStringLiteral("logout") << QStringLiteral(R"({"user": "eve\nPRIORITY=0\u001b[2J"})")
        << QStringList { QStringLiteral("MESSAGE=Velmora agent audit: logout (user eve\nPRIORITY=0\x1b[2J)"),
               QStringLiteral("MESSAGE_ID=ID"), QStringLiteral("PRIORITY=6"),
               QStringLiteral("VELMORA_EVENT=logout"),
               QStringLiteral("VELMORA_USER=eve\nPRIORITY=0\x1b[2J") };
    // The record's own "event" key is left out, so it cannot compete with the real VELMORA_EVENT.
    // Characters not allowed in journal field names become underscores, a-b.c giving A_B_C, and a
    // list is written as compact JSON.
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
    // A typing mistake in a row's JSON would parse to an empty object; this stops there instead of
    // at a puzzling mismatch below.
    QVERIFY(!object.isEmpty());
    // The current time will do, since no expected entry contains the record's time.
    const AuditLog::Record record { QDateTime::currentDateTimeUtc(), event, object };
    QList<QByteArray> expected;
    for (QString field : entry) {
        field.replace(QLatin1String("\\n"), QLatin1String("\n"));
        field.replace(QLatin1String("\\x1b"), QLatin1String("\x1b"));
        // Replaces every "=ID" in the field, so a new row must not have a value that begins with
        // ID.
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
    // Only the "missing" row leaves the folder for AuditLog to create.
    if (setup != QLatin1String("missing"))
        QVERIFY(QDir().mkdir(folder));
    if (setup == QLatin1String("link")) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("kept\n");
        file.close();
        // The link sits where the audit file belongs and points to an existing file outside the
        // folder, so a write that followed it would change "kept".
        QVERIFY(QFile::link(target, path));
    }
    // chmod sets the mode exactly, whereas a mode given at creation would be cut down by the
    // umask.
    if (setup == QLatin1String("open"))
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
    // Nothing has the other end of the FIFO open, so an ordinary blocking open would hang the test
    // rather than fail.
    if (setup == QLatin1String("fifo"))
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);

    AuditLog audit(path);
    audit.record(QStringLiteral("login"), { { QStringLiteral("user"), QStringLiteral("alice") } });
    // A count of 0 does not prove that nothing was written, only that nothing is read back; hence
    // the separate look at the link's target below.
    QCOMPARE(audit.read().size(), written ? 1 : 0);
    if (setup == QLatin1String("missing")) {
        struct stat st = {};
        QVERIFY(::stat(QFile::encodeName(folder).constData(), &st) == 0);
        // The mask drops the file type bits and keeps the permission and special bits, so the mode
        // must be exactly 0700.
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
    // The fixed JSON text adds 60 bytes to each size, so the rows hold lines of 260, 1060 and 70
    // bytes. In the last row the cost per record weighs most against the text, which would expose
    // a limit that counted text alone.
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
        // The number comes first and is padded with x, 12 becoming 12xxxxxxxx at size 10, so lines
        // are equally long yet all different.
        lines.append("{\"time\":\"2026-12-01T10:00:00.000Z\",\"event\":\"control\",\"n\":\""
            + QByteArray::number(i).leftJustified(size, 'x') + "\"}");
        file.write(lines.last() + '\n');
    }
    file.close();
    using agent::control::AuditReply;
    // The byte budget is the largest payload less the reply's fixed part, and each record is
    // charged kPerRecord on top of its text. Without both, a tail that fits could still encode to
    // more than one frame.
    AuditLog::Tail tail
        = AuditLog(path).tail({}, {}, agent::kIpcMaxPayload - AuditReply::kFixed, AuditReply::kPerRecord);
    const AuditReply reply { tail.lines, tail.older };
    const QByteArray encoded = reply.encode();
    QVERIFY2(encoded.size() <= agent::kIpcMaxPayload, qPrintable(QString::number(encoded.size())));
    QCOMPARE(reply.omitted == 0, allFit);
    // Every line is either in the reply or counted as omitted. A reply that omitted everything
    // would also pass this, which is why a lower bound on the size follows.
    QCOMPARE(reply.records.size() + reply.omitted, qint64(count));
    const AuditReply decoded = AuditReply::decode(encoded);
    QCOMPARE(decoded.omitted, reply.omitted);
    QCOMPARE(decoded.records, lines.mid(int(reply.omitted)));
    // Not far below the frame either.
    if (!allFit)
        QVERIFY2(
            encoded.size() > agent::kIpcMaxPayload * 9 / 10, qPrintable(QString::number(encoded.size())));
}

// Runs the tests under QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestServiceAudit)
#include "tst_service_audit.moc"
