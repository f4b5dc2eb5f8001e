// The audit trail of the real service: one scenario played once against the
// daemon, the test logind and session peers (a login, extensions asked by the
// user and given by an admin, policies set and reloaded, a message, a member
// of CONTROL_GROUP refused, a hostile user name, a session the backstop
// ends), then its records read from audit.jsonl and through
// velmora-agentctl audit.
#include "DatagramSocket.h"
#include "FakeLogindProcess.h"
#include "SessionClient.h"
#include "TestConfig.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <csignal>
#include <cstring>
#include <memory>

using namespace service_test;

namespace {

constexpr uint kAliceUid = 4242;
constexpr uint kBobUid = 4243;
constexpr uint kErinUid = 4244;
// About 1.5 MiB of records from 2020 before the service starts.
constexpr int kOldRecords = 6000;
// A newline that would forge a record, a terminal escape and a quote.
const QString kHostile
    = QStringLiteral("mallory\n{\"time\":\"2026-01-01T00:00:00Z\",\"event\":\"forged\"}\x1b[31m\"q");

QJsonArray jsonAudit(const QStringList& options)
{
    const CtlResult result
        = runCtl(QStringList { QStringLiteral("--json"), QStringLiteral("audit") } + options);
    if (result.status != 0)
        qWarning("audit %s: %s", qPrintable(options.join(QLatin1Char(' '))), qPrintable(result.err));
    return QJsonDocument::fromJson(result.out.toUtf8()).array();
}

// Every field of expected has the same value in record.
bool holds(const QJsonObject& record, const QJsonObject& expected)
{
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        if (record.value(it.key()) != it.value())
            return false;
    }
    return true;
}

// The journal's socket as the service sees it in its own mount namespace:
// datagrams of the journal's native protocol, each one entry.
class JournalSocket
{
public:
    explicit JournalSocket(const QString& path)
        : m_socket(path)
    { }
    bool bound() const { return m_socket.bound(); }

    // The next entry's fields within 5 s; empty when none came. A field is
    // "NAME=value\n", or "NAME\n", its size (64 bits, little endian), the
    // value and "\n" where the value holds a newline.
    QHash<QByteArray, QByteArray> next()
    {
        const QByteArray datagram = m_socket.next();
        QHash<QByteArray, QByteArray> fields;
        int at = 0;
        while (at < datagram.size()) {
            const int end = datagram.indexOf('\n', at);
            if (end < 0)
                break;
            const QByteArray line = datagram.mid(at, end - at);
            const int eq = line.indexOf('=');
            if (eq >= 0) {
                fields.insert(line.left(eq), line.mid(eq + 1));
                at = end + 1;
                continue;
            }
            quint64 size = 0;
            std::memcpy(&size, datagram.constData() + end + 1, sizeof(size));
            fields.insert(line, datagram.mid(end + 1 + int(sizeof(size)), int(size)));
            at = end + 1 + int(sizeof(size)) + int(size) + 1;
        }
        return fields;
    }

private:
    DatagramSocket m_socket;
};

} // namespace

class TestServiceAuditTrail : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void eachLineIsOneRecord();
    void recordsPerEvent_data();
    void recordsPerEvent();
    void hostileNameStaysInItsField();
    void auditFilters();
    void journalEntries();

private:
    std::unique_ptr<TestConfig> m_config;
    std::unique_ptr<FakeLogindProcess> m_logind;
    std::unique_ptr<Daemon> m_daemon;
    QString m_sinceSecond; // between the message and the hostile login
};

void TestServiceAuditTrail::initTestCase()
{
    if (!runningAsRoot())
        QSKIP("needs root: its sessions announce other users, a member of CONTROL_GROUP runs as nobody");
    if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"))
        QSKIP("needs the test desktop's private system bus (scripts/test-desktop.sh)");
    m_config = std::make_unique<TestConfig>(
        QStringList { QStringLiteral("SESSION_BACKSTOP_GRACE = 1"), QStringLiteral("SESSION_EXTEND = 60"),
            QStringLiteral("SESSION_EXTEND_MAX = 1"), QStringLiteral("CONTROL_GROUP = nogroup"),
            QStringLiteral("[user:alice]"), QStringLiteral("SESSION_MAX_TIME = 3600"),
            QStringLiteral("[user:bob]"), QStringLiteral("SESSION_MAX_TIME = 3"),
            QStringLiteral("[user:erin]"), QStringLiteral("SESSION_MAX_IDLE = 2") });
    openToOtherUsers(*m_config);
    // Years of older records, more than one answer holds.
    QFile old(m_config->stateDir() + QStringLiteral("/audit.jsonl"));
    QVERIFY(old.open(QIODevice::WriteOnly));
    QVERIFY(old.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    for (int i = 0; i < kOldRecords; ++i)
        old.write(QByteArrayLiteral("{\"time\":\"2020-01-01T00:00:00.000Z\",\"event\":\"control\",\"pad\":\"")
            + QByteArray(200, 'x') + "\"}\n");
    old.close();
    m_logind = std::make_unique<FakeLogindProcess>(QStringList { QStringLiteral("--no-default-sessions") });
    QVERIFY(m_logind->ready());
    // alice's desktop holds the test's children; bob's has no agent, and ends 3 s + 1 s after its
    // start; erin's, idle from its start and without an agent either, 2 s + 1 s after it.
    QVERIFY(m_logind->addSession(QStringLiteral("7"), kAliceUid, QStringLiteral("alice")));
    QVERIFY(m_logind->bindPid(QCoreApplication::applicationPid(), QStringLiteral("7")));
    m_daemon = std::make_unique<Daemon>(*m_config);
    QVERIFY2(m_daemon->start(), qPrintable(m_daemon->log()));
    QVERIFY(m_logind->addSession(QStringLiteral("8"), kBobUid, QStringLiteral("bob")));
    QVERIFY(m_logind->addSession(QStringLiteral("9"), kErinUid, QStringLiteral("erin")));
    QVERIFY(m_logind->setIdle(QStringLiteral("9"), true, 0));

    const QString dir = m_config->dir();
    SessionClient alice(m_daemon->ipcSocket(), dir + QStringLiteral("/alice.events"));
    QVERIFY(alice.waitReady());
    // As a tray agent does: the policy first, answered once logind has named
    // the session, so the login's record can name it too.
    alice.command(QStringLiteral("info"));
    QVERIFY(alice.waitForFrames(1));
    alice.command(QStringLiteral("login alice"));
    QVERIFY(m_daemon->waitForLog(QStringLiteral("Login of user alice")));
    alice.command(QStringLiteral("frame 84"));
    alice.command(QStringLiteral("frame 84"));
    QVERIFY(alice.waitForFrames(3));
    QCOMPARE(runCtl({ QStringLiteral("extend"), QStringLiteral("--user"), QStringLiteral("alice"),
                        QStringLiteral("30") })
                 .status,
        0);
    QCOMPARE(runCtl({ QStringLiteral("policy"), QStringLiteral("--user"), QStringLiteral("carol"),
                        QStringLiteral("--idle"), QStringLiteral("600") })
                 .status,
        0);
    QCOMPARE(runCtl({ QStringLiteral("message"), QStringLiteral("--user"), QStringLiteral("alice"),
                        QStringLiteral("hi") })
                 .status,
        0);
    const CtlResult refused = runCtl({ QStringLiteral("script"), QStringLiteral("-") }, "id\n", true);
    QVERIFY2(refused.status == 1 && refused.err.contains(QLatin1String("may not send scripts")),
        qPrintable(refused.err));

    QTest::qWait(1100); // a second of its own, for --since
    m_sinceSecond = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    QTest::qWait(1100);
    SessionClient hostile(m_daemon->ipcSocket(), dir + QStringLiteral("/hostile.events"));
    QVERIFY(hostile.waitReady());
    const QString hex = QString::fromLatin1(kHostile.toUtf8().toHex());
    hostile.command(QStringLiteral("frame 82 ") + hex);
    hostile.command(QStringLiteral("frame 83 ") + hex);
    alice.command(QStringLiteral("logout alice"));
    QVERIFY(m_daemon->waitForLog(QStringLiteral("Logout of user alice")));
    QVERIFY(m_daemon->waitForLog(QStringLiteral("Logout of user mallory")));

    QTRY_COMPARE_WITH_TIMEOUT(m_logind->terminated().size(), 2, 20000);
    QStringList ended = m_logind->terminated();
    ended.sort();
    QCOMPARE(ended, (QStringList { QStringLiteral("8"), QStringLiteral("9") }));

    QFile file(m_config->path());
    QVERIFY(file.open(QIODevice::Append));
    file.write("[user:dave]\nSESSION_MAX_IDLE = 900\n");
    file.close();
    ::kill(pid_t(m_daemon->pid()), SIGHUP);
    QVERIFY(m_daemon->waitForLog(QStringLiteral("Session policies reloaded")));
}

void TestServiceAuditTrail::cleanupTestCase()
{
    if (m_daemon)
        QCOMPARE(m_daemon->stop(), 0);
    m_daemon.reset();
    m_logind.reset();
    m_config.reset();
}

// "time" then "event" open every line, and every line is one JSON object,
// in a file no one but root may read.
void TestServiceAuditTrail::eachLineIsOneRecord()
{
    const QString path = m_config->stateDir() + QStringLiteral("/audit.jsonl");
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QVERIFY(lines.size() > 10);
    QVERIFY(lines.last().isEmpty());
    for (const QByteArray& line : lines.mid(0, lines.size() - 1)) {
        QJsonParseError error;
        const QJsonObject record = QJsonDocument::fromJson(line, &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
        QVERIFY2(line.startsWith("{\"time\":\"") && line.indexOf(",\"event\":\"") == 34, line.constData());
        QVERIFY(QDateTime::fromString(record.value(QLatin1String("time")).toString(), Qt::ISODateWithMs)
                    .isValid());
    }
    QCOMPARE(QFileInfo(path).permissions()
            & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                | QFileDevice::WriteUser),
        QFileDevice::Permissions());
}

void TestServiceAuditTrail::recordsPerEvent_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("fields"); // a JSON object the record holds, among others

    QTest::newRow("login") << "login"
                           << R"({"user": "alice", "uid": 0, "logind_session": "7"})";
    QTest::newRow("logout") << "logout"
                            << R"({"user": "alice", "uid": 0, "logind_session": "7"})";
    QTest::newRow("extension by the user")
        << "extension"
        << R"({"user": "alice", "logind_session": "7", "by": "user", "granted": true, "seconds": 60})";
    QTest::newRow("extension refused") << "extension"
                                       << R"({"user": "alice", "by": "user", "granted": false,
                                             "refused": "No more extensions are left for this session."})";
    QTest::newRow("extension by an admin")
        << "extension"
        << R"({"user": "alice", "logind_session": "7", "by": "admin", "granted": true, "seconds": 30, "caller_uid": 0})";
    QTest::newRow("policy set")
        << "policy"
        << R"({"user": "carol", "key": "idle", "old": 0, "new": 600, "caller_uid": 0})";
    QTest::newRow("policy reloaded")
        << "policy"
        << R"({"user": "dave", "key": "idle", "old": null, "new": 900, "caller_uid": "reload",
                          "source": "file"})";
    QTest::newRow("control: policy")
        << "control"
        << R"({"command": "policy", "user": "carol", "idle": 600, "caller_uid": 0, "caller": "root",
                           "reached": 0, "skipped": 0, "ok": true})";
    QTest::newRow("control: message")
        << "control"
        << R"({"command": "message", "user": "alice", "level": "info", "reached": 1, "ok": true})";
    QTest::newRow("control refused")
        << "control"
        << R"json({"command": "script", "caller_uid": 65534, "caller": "nobody", "ok": false,
            "reason": "permission denied: members of group nogroup may not send scripts (CONTROL_GROUP_SCRIPTS is off)"})json";
    QTest::newRow("backstop") << "backstop"
                              << R"({"logind_session": "8", "user": "bob", "uid": 4243, "reason": "max"})";
    QTest::newRow("backstop for idle")
        << "backstop"
        << R"({"logind_session": "9", "user": "erin", "uid": 4244, "reason": "idle"})";
}

void TestServiceAuditTrail::recordsPerEvent()
{
    QFETCH(QString, event);
    QFETCH(QString, fields);
    const QJsonObject expected = QJsonDocument::fromJson(fields.toUtf8()).object();
    QVERIFY(!expected.isEmpty());
    const QJsonArray records = jsonAudit({});
    QJsonArray ofEvent;
    for (const QJsonValue& record : records) {
        if (record.toObject().value(QLatin1String("event")).toString() == event)
            ofEvent.append(record);
    }
    for (const QJsonValue& record : ofEvent) {
        if (holds(record.toObject(), expected))
            return;
    }
    QFAIL(qPrintable(QStringLiteral("no %1 record holds %2; there are:\n%3")
                         .arg(event, fields, QString::fromUtf8(QJsonDocument(ofEvent).toJson()))));
}

// The name is stored as it came and read back whole, and the text output
// still gives one line per record, with no escape reaching the terminal.
void TestServiceAuditTrail::hostileNameStaysInItsField()
{
    const QJsonArray records = jsonAudit({ QStringLiteral("--user"), kHostile });
    QCOMPARE(records.size(), 2);
    QCOMPARE(records.at(0).toObject().value(QLatin1String("event")).toString(), QStringLiteral("login"));
    QCOMPARE(records.at(1).toObject().value(QLatin1String("event")).toString(), QStringLiteral("logout"));
    for (const QJsonValue& record : records)
        QCOMPARE(record.toObject().value(QLatin1String("user")).toString(), kHostile);
    QVERIFY(jsonAudit({ QStringLiteral("--user"), QStringLiteral("mallory") }).isEmpty());

    // Reading is audited too: the query above is the third record of the name.
    const CtlResult text = runCtl({ QStringLiteral("audit"), QStringLiteral("--user"), kHostile });
    QCOMPARE(text.status, 0);
    const QStringList lines = text.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines.at(2).contains(QLatin1String(" control "))
            && lines.at(2).contains(QLatin1String("command=audit")),
        qPrintable(lines.at(2)));
    QVERIFY(!text.out.contains(QLatin1Char('\x1b')));
    QVERIFY2(lines.at(0).contains(QLatin1String(" login "))
            && lines.at(0).contains(QLatin1String("user=mallory\\x0a")),
        qPrintable(lines.at(0)));
    QVERIFY2(!lines.at(0).contains(QLatin1String("event=")), qPrintable(lines.at(0)));
}

void TestServiceAuditTrail::auditFilters()
{
    const QJsonArray all = jsonAudit({});
    const QJsonArray alice = jsonAudit({ QStringLiteral("--user"), QStringLiteral("alice") });
    QVERIFY(alice.size() >= 7);
    QVERIFY(alice.size() < all.size());
    for (const QJsonValue& record : alice)
        QCOMPARE(record.toObject().value(QLatin1String("user")).toString(), QStringLiteral("alice"));

    // Newest last; --since keeps what came after, a duration counts back from now.
    const QJsonArray recent = jsonAudit({ QStringLiteral("--since"), m_sinceSecond });
    QVERIFY(!recent.isEmpty());
    QVERIFY(recent.size() < all.size());
    const QDateTime since = QDateTime::fromString(m_sinceSecond, Qt::ISODate);
    QDateTime previous = since;
    bool hostileLogin = false;
    for (const QJsonValue& value : recent) {
        const QJsonObject record = value.toObject();
        const QDateTime time
            = QDateTime::fromString(record.value(QLatin1String("time")).toString(), Qt::ISODateWithMs);
        QVERIFY(time >= previous);
        previous = time;
        hostileLogin |= holds(record,
            { { QStringLiteral("event"), QStringLiteral("login") }, { QStringLiteral("user"), kHostile } });
        QVERIFY(record.value(QLatin1String("command")) != QJsonValue(QStringLiteral("message")));
    }
    QVERIFY(hostileLogin);
    // The newest that fit one answer, and a word about the rest.
    QCOMPARE(all.first().toObject().value(QLatin1String("time")).toString(),
        QStringLiteral("2020-01-01T00:00:00.000Z"));
    const CtlResult everything = runCtl({ QStringLiteral("audit") });
    QCOMPARE(everything.status, 0);
    const QRegularExpressionMatch leftOut
        = QRegularExpression(QStringLiteral("(\\d+) older records left out")).match(everything.err);
    QVERIFY2(leftOut.hasMatch(), qPrintable(everything.err));
    QVERIFY(leftOut.captured(1).toInt() > 0);
    QVERIFY(leftOut.captured(1).toInt() < kOldRecords);
    const QJsonArray hour = jsonAudit({ QStringLiteral("--since"), QStringLiteral("1h") });
    QVERIFY(hour.first().toObject().value(QLatin1String("time")).toString() > QStringLiteral("2021"));
    QCOMPARE(hour.first().toObject().value(QLatin1String("event")).toString(), QStringLiteral("login"));

    // Text: one line per record, time and event first; the JSON query
    // just before is the one record more.
    const QJsonArray before = jsonAudit({ QStringLiteral("--since"), m_sinceSecond });
    const CtlResult text = runCtl({ QStringLiteral("audit"), QStringLiteral("--since"), m_sinceSecond });
    const QStringList lines = text.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), before.size() + 1);
    const QJsonObject first = recent.first().toObject();
    QVERIFY2(lines.first().startsWith(first.value(QLatin1String("time")).toString() + QLatin1Char(' ')
                 + first.value(QLatin1String("event")).toString() + QLatin1Char(' ')),
        qPrintable(lines.first()));

    const CtlResult bad
        = runCtl({ QStringLiteral("audit"), QStringLiteral("--since"), QStringLiteral("yesterday") });
    QCOMPARE(bad.status, 2);
    QVERIFY2(bad.err.contains(QLatin1String("--since needs an ISO 8601 time")), qPrintable(bad.err));
}

// Under systemd each record is also a journal entry: the service, given a
// unit's INVOCATION_ID, writes to /run/systemd/journal/socket, here the
// test's socket in a mount namespace of the service's own.
void TestServiceAuditTrail::journalEntries()
{
    if (!runningAsRoot())
        QSKIP("needs root for a mount namespace");
    TestConfig config;
    const QString folder = config.dir() + QStringLiteral("/journal");
    QVERIFY(QDir().mkpath(folder));
    JournalSocket journal(folder + QStringLiteral("/socket"));
    QVERIFY(journal.bound());
    Daemon daemon(config);
    daemon.setLauncher(
        { QStringLiteral("env"), QStringLiteral("INVOCATION_ID=5f0c6b1e2a7d4c3b9e8f7a6d5c4b3a21"),
            QStringLiteral("unshare"), QStringLiteral("--mount"), QStringLiteral("--propagation"),
            QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
            QStringLiteral("mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/journal && "
                           "mount --bind \"$0\" /run/systemd/journal && exec \"$@\""),
            folder });
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    const QString user = QStringLiteral("eve\nPRIORITY=0\x1b[2J");
    QCOMPARE(
        runCtl({ QStringLiteral("message"), QStringLiteral("--user"), user, QStringLiteral("hi") }).status,
        0);

    // The message itself is a record of its own ("message"); the command's
    // record is the one to read here.
    QHash<QByteArray, QByteArray> entry = journal.next();
    for (int skipped = 0; entry.value("VELMORA_EVENT") == "message" && skipped < 2; ++skipped) {
        QCOMPARE(entry.value("VELMORA_USER"), user.toUtf8());
        entry = journal.next();
    }
    QCOMPARE(entry.value("VELMORA_EVENT"), QByteArray("control"));
    QCOMPARE(entry.value("MESSAGE_ID"),
        QCryptographicHash::hash("velmora-agent audit control", QCryptographicHash::Md5).toHex());
    QCOMPARE(entry.value("PRIORITY"), QByteArray("5"));
    QCOMPARE(entry.value("VELMORA_USER"), user.toUtf8());
    QCOMPARE(entry.value("VELMORA_CALLER_UID"), QByteArray("0"));
    QCOMPARE(entry.value("VELMORA_COMMAND"), QByteArray("message"));
    QCOMPARE(entry.value("VELMORA_REACHED"), QByteArray("0"));
    QCOMPARE(entry.value("MESSAGE"), "Velmora agent audit: control (user " + user.toUtf8() + ')');
    QCOMPARE(daemon.stop(), 0);
}

QTEST_GUILESS_MAIN(TestServiceAuditTrail)
#include "tst_service_audit_trail.moc"
