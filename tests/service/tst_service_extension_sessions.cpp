// More time and the session it belongs to, from outside: the real service,
// session peers run as nobody, the fake logind on the test desktop's system
// bus. Time is granted only to a session the service can name (by the peer's
// pid, by its XDG_SESSION_ID, or as its uid's only graphical session) and
// whose user is the peer's uid; the backstop ends each session at the end the
// agent was told, also after a restart of the service; what the audit trail
// says about a grant is what happened.
#include "AuditRecords.h"
#include "Daemon.h"
#include "FakeLogindProcess.h"
#include "SessionClient.h"
#include "TestConfig.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <memory>

using namespace service_test;

namespace {

constexpr uint kNobody = 65534;
constexpr uint kBob = 4243;
const QString kNobodyName = QStringLiteral("nobody");
// Every session of these tests started this long ago, and the maximum leaves
// a few seconds of it: the backstop's ends come within the test.
constexpr uint kStartedAgo = 100;
constexpr qint64 kMaxSession = 106;
constexpr qint64 kExtend = 4;
constexpr qint64 kGrace = 1;
const QString kUnknownSession = QStringLiteral("cannot tell which login session");

QStringList configLines(const QStringList& extra = {})
{
    return QStringList { QStringLiteral("LOG_LEVEL = debug"),
        QStringLiteral("SESSION_MAX_TIME = %1").arg(kMaxSession),
        QStringLiteral("SESSION_EXTEND = %1").arg(kExtend), QStringLiteral("SESSION_EXTEND_MAX = 2"),
        QStringLiteral("SESSION_BACKSTOP_GRACE = %1").arg(kGrace) }
    + extra;
}

SessionClient::Options asNobody()
{
    SessionClient::Options options;
    options.asNobody = true;
    return options;
}

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// The payload of the last MSG_INFORMATION the peer got, after count of them.
QJsonObject information(const SessionClient& client, int count)
{
    QList<QJsonObject> seen;
    const bool arrived = QTest::qWaitFor(
        [&] {
            seen.clear();
            for (const QJsonObject& frame : client.frames()) {
                if (frame.value(QLatin1String("kind")).toInt() == 5)
                    seen.append(frame.value(QLatin1String("payload")).toObject());
            }
            return seen.size() >= count;
        },
        5000);
    return arrived ? seen.at(count - 1) : QJsonObject();
}

qint64 secondsOf(const QJsonObject& payload, const char* key)
{
    return payload.contains(QLatin1String(key)) ? qint64(payload.value(QLatin1String(key)).toDouble()) : -1;
}

// The maximum the backstop ended the session with, from its warning line; -1 before it ended.
qint64 endedWithMaximum(const Daemon& daemon, const QString& session)
{
    const QRegularExpression line(QStringLiteral("Session backstop: ending logind session %1 of user \\S+: "
                                                 "maximum session of (\\d+) s")
                                      .arg(QRegularExpression::escape(session)));
    const QRegularExpressionMatch match = line.match(daemon.log());
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// The service, the fake logind (without its default sessions) and the
// configuration of these tests.
struct Fixture
{
    TestConfig config { configLines() };
    FakeLogindProcess logind;
    Daemon daemon { config };

    explicit Fixture(const QStringList& logindOptions = {})
        : logind(QStringList { QStringLiteral("--no-default-sessions") } + logindOptions)
    {
        openToOtherUsers(config);
    }

    // A graphical session of nobody, started startedAgo seconds ago; bound:
    // the test's processes (the peers) are in it by their pid.
    bool addNobodysSession(const QString& id, uint startedAgo = kStartedAgo, bool bound = false)
    {
        return logind.addSession(
                   id, kNobody, kNobodyName, QStringLiteral("user"), QStringLiteral("x11"), startedAgo)
            && (!bound || logind.bindPid(QCoreApplication::applicationPid(), id));
    }

    std::unique_ptr<SessionClient> nobody(const QString& name)
    {
        return std::make_unique<SessionClient>(daemon.ipcSocket(),
            config.dir() + QLatin1Char('/') + name + QStringLiteral(".events"), asNobody());
    }
};

} // namespace

class TestServiceExtensionSessions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"))
            QSKIP("needs the test desktop (scripts/test-desktop.sh)");
        if (!runningAsRoot())
            QSKIP("runs peers as nobody: needs root");
    }

    void grantedOnlyToTheSessionItGoesTo_data();
    void grantedOnlyToTheSessionItGoesTo();
    void extendBeforeTheLookupAnswers();
    void keptAcrossARestart();
    void keptTimeIsNotForALaterSessionOfThatId();
};

void TestServiceExtensionSessions::grantedOnlyToTheSessionItGoesTo_data()
{
    QTest::addColumn<QStringList>("ownSessions"); // nobody's graphical sessions
    QTest::addColumn<QString>("pidIn"); // the session GetSessionByPID names; empty: it fails
    QTest::addColumn<QString>("claim"); // the peer's XDG_SESSION_ID
    QTest::addColumn<QString>("matched"); // the session granted; empty: refused

    const QStringList one { QStringLiteral("7") };
    const QStringList two { QStringLiteral("7"), QStringLiteral("8") };
    QTest::newRow("no pid, the uid's only graphical session") << one << QString() << QString() << "7";
    QTest::newRow("no pid, its XDG_SESSION_ID among two") << two << QString() << "8"
                                                          << "8";
    QTest::newRow("no pid, two sessions and no word: refused") << two << QString() << QString() << QString();
    QTest::newRow("no pid, claims another user's session: refused") << two << QString() << "9" << QString();
    QTest::newRow("pid in another user's session: its own instead") << one << "9" << QString() << "7";
}

// Session 9 is bob's. Each session that ends, ends with the maximum the
// agent of its user was told: extended where the time was granted to it,
// as configured everywhere else.
void TestServiceExtensionSessions::grantedOnlyToTheSessionItGoesTo()
{
    QFETCH(QStringList, ownSessions);
    QFETCH(QString, pidIn);
    QFETCH(QString, claim);
    QFETCH(QString, matched);

    Fixture f(pidIn.isEmpty() ? QStringList { QStringLiteral("--no-session-by-pid") } : QStringList());
    QVERIFY(f.logind.ready());
    for (const QString& id : ownSessions)
        QVERIFY(f.addNobodysSession(id));
    QVERIFY(f.logind.addSession(QStringLiteral("9"), kBob, QStringLiteral("bob"), QStringLiteral("user"),
        QStringLiteral("x11"), kStartedAgo));
    if (!pidIn.isEmpty())
        QVERIFY(f.logind.bindPid(QCoreApplication::applicationPid(), pidIn));
    QVERIFY2(f.daemon.start(), qPrintable(f.daemon.log()));

    const auto client = f.nobody(QStringLiteral("nobody"));
    QVERIFY(client->waitReady());
    client->command(QStringLiteral("login nobody"));
    client->command(QStringLiteral("frame 81 ") + hex(claim.toUtf8()));
    const QJsonObject first = information(*client, 1);
    QVERIFY2(!first.isEmpty(), qPrintable(f.daemon.log()));
    // Counted from the session's start where the service knows the session.
    const qint64 told = secondsOf(first, "maxSession");
    if (matched.isEmpty())
        QCOMPARE(told, kMaxSession);
    else
        QVERIFY2(told >= kMaxSession - kStartedAgo - 1 && told <= kMaxSession - kStartedAgo,
            qPrintable(QString::number(told)));

    client->command(QStringLiteral("frame 84 "));
    const QJsonObject answer = information(*client, 2);
    QVERIFY2(!answer.isEmpty(), qPrintable(f.daemon.log()));
    const QList<QJsonObject> records = auditRecords(f.config, QStringLiteral("extension"));
    QCOMPARE(records.size(), 1);
    if (matched.isEmpty()) {
        QVERIFY2(answer.value(QLatin1String("refused")).toString().contains(kUnknownSession),
            QJsonDocument(answer).toJson().constData());
        QCOMPARE(secondsOf(answer, "maxSession"), told);
        QCOMPARE(records.first().value(QLatin1String("granted")), QJsonValue(false));
    } else {
        QVERIFY(!answer.contains(QLatin1String("refused")));
        QCOMPARE(secondsOf(answer, "maxSession"), told + kExtend);
        QCOMPARE(records.first().value(QLatin1String("granted")), QJsonValue(true));
        QCOMPARE(records.first().value(QLatin1String("logind_session")).toString(), matched);
    }
    // An admin's time goes the same way: refused where the session is not known.
    const CtlResult ctl
        = runCtl({ QStringLiteral("extend"), QStringLiteral("--user"), kNobodyName, QStringLiteral("3") });
    QCOMPARE(ctl.status, 0);
    const QJsonObject afterAdmin = information(*client, 3);
    QCOMPARE(
        secondsOf(afterAdmin, "maxSession"), secondsOf(answer, "maxSession") + (matched.isEmpty() ? 0 : 3));

    const QStringList all = ownSessions + QStringList { QStringLiteral("9") };
    QTRY_VERIFY_WITH_TIMEOUT(f.logind.terminated().size() == all.size(), 30000);
    for (const QString& id : all) {
        const qint64 maximum = id == matched ? kMaxSession + kExtend + 3 : kMaxSession;
        QVERIFY2(endedWithMaximum(f.daemon, id) == maximum,
            qPrintable(QStringLiteral("session %1: %2").arg(id).arg(endedWithMaximum(f.daemon, id))));
    }
    QCOMPARE(f.daemon.stop(), 0);
}

// The peer's HELLO and REQ_EXTEND arrive together, before logind has named
// its session: the request waits for that answer, so the grant, its record
// and the backstop's end all belong to the session.
void TestServiceExtensionSessions::extendBeforeTheLookupAnswers()
{
    Fixture f;
    QVERIFY(f.logind.ready() && f.addNobodysSession(QStringLiteral("7"), kStartedAgo, true));
    QVERIFY2(f.daemon.start(), qPrintable(f.daemon.log()));

    SessionClient::Options raw = asNobody();
    raw.hello = false;
    SessionClient client(f.daemon.ipcSocket(), f.config.dir() + QStringLiteral("/nobody.events"), raw);
    QVERIFY(client.waitReady());
    client.command(QStringLiteral("raw 000000028001") + QStringLiteral("0000000184"));
    const QJsonObject answer = information(client, 1);
    QVERIFY2(!answer.isEmpty(), qPrintable(f.daemon.log()));
    QVERIFY(!answer.contains(QLatin1String("refused")));
    const QList<QJsonObject> records = auditRecords(f.config, QStringLiteral("extension"));
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().value(QLatin1String("granted")), QJsonValue(true));
    QCOMPARE(records.first().value(QLatin1String("logind_session")).toString(), QStringLiteral("7"));
    QTRY_COMPARE_WITH_TIMEOUT(f.logind.terminated(), QStringList { QStringLiteral("7") }, 20000);
    QCOMPARE(endedWithMaximum(f.daemon, QStringLiteral("7")), kMaxSession + kExtend);
    QCOMPARE(f.daemon.stop(), 0);
}

// One request of the user's and an admin's 30 s, then a restart: the agent
// that comes back is told the extended end and the request it has left, and
// the backstop ends the session at that end, not at the configured one.
void TestServiceExtensionSessions::keptAcrossARestart()
{
    constexpr qint64 kAdmin = 30;
    Fixture f;
    QVERIFY(f.logind.ready() && f.addNobodysSession(QStringLiteral("7"), kStartedAgo, true));
    QElapsedTimer sinceAdded;
    sinceAdded.start();
    QVERIFY2(f.daemon.start(), qPrintable(f.daemon.log()));
    qint64 before = -1;
    {
        const auto client = f.nobody(QStringLiteral("first"));
        QVERIFY(client->waitReady());
        client->command(QStringLiteral("login nobody"));
        client->command(QStringLiteral("frame 84 "));
        QCOMPARE(secondsOf(information(*client, 1), "extendsLeft"), 1);
        QCOMPARE(runCtl({ QStringLiteral("extend"), QStringLiteral("--user"), kNobodyName,
                            QString::number(kAdmin) })
                     .status,
            0);
        before = secondsOf(information(*client, 2), "maxSession");
        QVERIFY(before > 0);
    }
    QCOMPARE(f.daemon.stop(), 0);
    QVERIFY2(f.daemon.start(), qPrintable(f.daemon.log()));

    const auto client = f.nobody(QStringLiteral("again"));
    QVERIFY(client->waitReady());
    client->command(QStringLiteral("info"));
    const QJsonObject told = information(*client, 1);
    QVERIFY2(!told.isEmpty(), qPrintable(f.daemon.log()));
    QCOMPARE(secondsOf(told, "extendsLeft"), 1);
    // The same end, less the seconds that passed meanwhile.
    const qint64 maxSession = secondsOf(told, "maxSession");
    QVERIFY2(maxSession >= kMaxSession + kExtend + kAdmin - kStartedAgo - 1 - sinceAdded.elapsed() / 1000
            && maxSession <= before,
        qPrintable(QStringLiteral("%1 after %2").arg(maxSession).arg(before)));

    QTRY_COMPARE_WITH_TIMEOUT(f.logind.terminated(), QStringList { QStringLiteral("7") }, 60000);
    QCOMPARE(endedWithMaximum(f.daemon, QStringLiteral("7")), kMaxSession + kExtend + kAdmin);
    QVERIFY2(sinceAdded.elapsed() >= (kMaxSession + kExtend + kAdmin + kGrace - kStartedAgo - 1) * 1000,
        qPrintable(QString::number(sinceAdded.elapsed())));
    // The session is gone from logind: so is what was kept for it.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QFile file(f.config.stateDir() + QStringLiteral("/extensions.json"));
            return file.open(QIODevice::ReadOnly) && !file.readAll().contains("\"7\"");
        }(),
        5000);
    QCOMPARE(f.daemon.stop(), 0);
}

// logind reuses session ids (after a reboot): what was kept for session 7
// is not given to a later session 7, which starts with all its requests.
void TestServiceExtensionSessions::keptTimeIsNotForALaterSessionOfThatId()
{
    Fixture f;
    QVERIFY(f.logind.ready() && f.addNobodysSession(QStringLiteral("7"), kStartedAgo, true));
    QVERIFY2(f.daemon.start(), qPrintable(f.daemon.log()));
    {
        const auto client = f.nobody(QStringLiteral("first"));
        QVERIFY(client->waitReady());
        client->command(QStringLiteral("frame 84 "));
        QCOMPARE(secondsOf(information(*client, 1), "extendsLeft"), 1);
    }
    QCOMPARE(f.daemon.stop(), 0);
    // While the service is down: a new session with the old id, started later.
    QVERIFY(f.logind.removeSession(QStringLiteral("7")));
    QVERIFY(f.addNobodysSession(QStringLiteral("7"), 50, true));
    QVERIFY2(f.daemon.start(), qPrintable(f.daemon.log()));

    const auto client = f.nobody(QStringLiteral("again"));
    QVERIFY(client->waitReady());
    client->command(QStringLiteral("info"));
    const QJsonObject told = information(*client, 1);
    QCOMPARE(secondsOf(told, "extendsLeft"), 2);
    QVERIFY2(secondsOf(told, "maxSession") <= kMaxSession - 50, QJsonDocument(told).toJson().constData());
    QCOMPARE(f.daemon.stop(), 0);
}

QTEST_MAIN(TestServiceExtensionSessions)
#include "tst_service_extension_sessions.moc"
