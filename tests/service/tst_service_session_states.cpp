// `sessions` as an admin reads it: every session's state, idle time, soonest
// forced end and its reason, extensions and place, from the real service with
// session clients that speak the wire (REQ_STATE) and the test logind on the
// test desktop's private system bus; the filters and their errors.
#include "FakeLogindProcess.h"
#include "SessionClient.h"
#include "TestConfig.h"
#include "ipc/session/StateReport.h"
#include "utils/Accounts.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <unistd.h>

using namespace service_test;

namespace {

// The agent's desktop: root's test process may be any user's agent.
constexpr uint kAliceUid = 4242;
const QString kAlice = QStringLiteral("alice");
constexpr uint kBobUid = 4243;

QString eventsFile(const TestConfig& config, const QString& name)
{
    return config.dir() + QLatin1Char('/') + name + QStringLiteral(".events");
}

// The rows of `sessions --json` with these filters, by logind session.
QHash<QString, QJsonObject> rowsOf(const QStringList& filters = {})
{
    const CtlResult result
        = runCtl(QStringList { QStringLiteral("--json"), QStringLiteral("sessions") } + filters);
    QHash<QString, QJsonObject> rows;
    for (const QJsonValue& value : QJsonDocument::fromJson(result.out.toUtf8()).array()) {
        const QJsonObject row = value.toObject();
        rows.insert(row.value(QLatin1String("logind_session")).toString(), row);
    }
    return rows;
}

QString stateFrame(agent::StateReport::State state, qint64 idle)
{
    agent::StateReport report;
    report.state = state;
    report.idleSeconds = idle;
    return QStringLiteral("frame 86 ") + QString::fromLatin1(report.encode().toHex());
}

// Seconds left, as the service counted them a moment ago.
bool near(const QJsonValue& seconds, qint64 expected)
{
    return seconds.isDouble() && qAbs(qint64(seconds.toDouble()) - expected) <= 5;
}

} // namespace

class TestServiceSessionStates : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void statesEndsAndFilters();
};

void TestServiceSessionStates::statesEndsAndFilters()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"))
        QSKIP("needs the test desktop's private system bus (scripts/test-desktop.sh)");
    // The locked desktop is of an account with a group, for --group.
    const std::optional<agent::accounts::User> nobody = agent::accounts::userByName(QStringLiteral("nobody"));
    QVERIFY(nobody);
    const std::optional<QString> nobodysGroup = agent::accounts::groupNameById(nobody->gid);
    QVERIFY(nobodysGroup);

    TestConfig config({ QStringLiteral("LOG_LEVEL = debug"), QStringLiteral("SESSION_MAX_TIME = 3600"),
        QStringLiteral("SESSION_MAX_IDLE = 600") });
    FakeLogindProcess logind({ QStringLiteral("--no-default-sessions") });
    QVERIFY(logind.ready());
    // The agent's desktop on a thin client; bob's idle and nobody's locked
    // desktop have no agent.
    QVERIFY(logind.addSession(
        QStringLiteral("7"), kAliceUid, kAlice, QStringLiteral("user"), QStringLiteral("x11"), 30));
    QVERIFY(logind.bindPid(QCoreApplication::applicationPid(), QStringLiteral("7")));
    QVERIFY(logind.setProperty(QStringLiteral("7"), QStringLiteral("RemoteHost"), QStringLiteral("thin-12")));
    QVERIFY(logind.setProperty(QStringLiteral("7"), QStringLiteral("Display"), QStringLiteral(":5")));
    QVERIFY(logind.addSession(QStringLiteral("8"), kBobUid, QStringLiteral("bob"), QStringLiteral("user"),
        QStringLiteral("wayland"), 100));
    QVERIFY(logind.setIdle(QStringLiteral("8"), true, 120));
    QVERIFY(logind.addSession(QStringLiteral("9"), uint(nobody->uid), nobody->name, QStringLiteral("user"),
        QStringLiteral("x11"), 50));
    QVERIFY(logind.setIdle(QStringLiteral("9"), true, 30));
    QVERIFY(logind.setProperty(QStringLiteral("9"), QStringLiteral("LockedHint"), true));
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    SessionClient client(daemon.ipcSocket(), eventsFile(config, QStringLiteral("client")));
    QVERIFY(client.waitReady());
    client.command(QStringLiteral("info"));
    client.command(QStringLiteral("login ") + kAlice);
    QVERIFY(client.waitForFrames(1));
    // The service says it reads state reports; an agent sends none otherwise.
    bool statesSaid = false;
    for (const QJsonObject& e : client.events())
        statesSaid |= e.value(QLatin1String("payload")).toObject().value(QLatin1String("states")).toBool();
    QVERIFY(statesSaid);
    QVERIFY(daemon.waitForLog(QStringLiteral("Login of user ") + kAlice));

    QHash<QString, QJsonObject> rows = rowsOf();
    QCOMPARE(rows.size(), 3);
    const QJsonObject mine = rows.value(QStringLiteral("7"));
    QCOMPARE(mine.value(QLatin1String("state")).toString(), QStringLiteral("active"));
    QCOMPARE(mine.value(QLatin1String("idle_seconds")).toInt(-1), 0);
    QCOMPARE(mine.value(QLatin1String("end_reason")).toString(), QStringLiteral("max"));
    QVERIFY2(near(mine.value(QLatin1String("ends_in")), 3600 - 30), QJsonDocument(mine).toJson().constData());
    QCOMPARE(mine.value(QLatin1String("remote_host")).toString(), QStringLiteral("thin-12"));
    QCOMPARE(mine.value(QLatin1String("display")).toString(), QStringLiteral(":5"));
    QCOMPARE(mine.value(QLatin1String("seat")).toString(), QStringLiteral("seat0"));
    QCOMPARE(mine.value(QLatin1String("extensions_used")).toInt(-1), 0);
    QVERIFY(mine.value(QLatin1String("extensions_left")).isNull()); // SESSION_EXTEND allows none
    QVERIFY(mine.value(QLatin1String("locked_since")).isNull());
    // No agent: logind's idle hint, idle since 120 s, so the idle limit comes first.
    const QJsonObject bob = rows.value(QStringLiteral("8"));
    QCOMPARE(bob.value(QLatin1String("state")).toString(), QStringLiteral("no-agent"));
    QCOMPARE(bob.value(QLatin1String("agent")).toBool(true), false);
    QVERIFY2(
        bob.value(QLatin1String("idle_seconds")).toInt() >= 120, QJsonDocument(bob).toJson().constData());
    QCOMPARE(bob.value(QLatin1String("end_reason")).toString(), QStringLiteral("idle"));
    QVERIFY(near(bob.value(QLatin1String("ends_in")), 600 - 120));
    QVERIFY(bob.value(QLatin1String("id")).isNull());
    const QJsonObject nobodys = rows.value(QStringLiteral("9"));
    QCOMPARE(nobodys.value(QLatin1String("end_reason")).toString(), QStringLiteral("locked"));
    QVERIFY(near(nobodys.value(QLatin1String("ends_in")), 600 - 30));

    // The agent's reading: idle for 90 s when it reported, counted on from there.
    client.command(stateFrame(agent::StateReport::State::Idle, 90));
    QTRY_COMPARE(rowsOf({ QStringLiteral("--state"), QStringLiteral("idle") }).keys(),
        QStringList { QStringLiteral("7") });
    rows = rowsOf();
    QVERIFY(rows.value(QStringLiteral("7")).value(QLatin1String("idle_seconds")).toInt() >= 90);
    QCOMPARE(rows.value(QStringLiteral("7")).value(QLatin1String("end_reason")).toString(),
        QStringLiteral("idle"));
    QVERIFY(near(rows.value(QStringLiteral("7")).value(QLatin1String("ends_in")), 600 - 90));

    // Filters, each alone and together.
    const auto keys = [](const QStringList& filters) {
        QStringList ids = rowsOf(filters).keys();
        ids.sort();
        return ids;
    };
    QCOMPARE(keys({ QStringLiteral("--state"), QStringLiteral("no-agent") }),
        (QStringList { QStringLiteral("8"), QStringLiteral("9") }));
    QCOMPARE(keys({ QStringLiteral("--user"), QStringLiteral("bob") }), QStringList { QStringLiteral("8") });
    // Within 9 minutes: the agent's idle end (510 s) and bob's (480 s), not nobody's (570 s).
    QCOMPARE(keys({ QStringLiteral("--ending-within"), QStringLiteral("9m") }),
        (QStringList { QStringLiteral("7"), QStringLiteral("8") }));
    QCOMPARE(keys({ QStringLiteral("--group"), *nobodysGroup }), QStringList { QStringLiteral("9") });
    QCOMPARE(
        keys({ QStringLiteral("--group"), *nobodysGroup, QStringLiteral("--state"), QStringLiteral("idle") }),
        QStringList());
    const CtlResult unknown = runCtl(
        { QStringLiteral("sessions"), QStringLiteral("--group"), QStringLiteral("no-such-group-39") });
    QCOMPARE(unknown.status, 1);
    QVERIFY2(unknown.err.contains(QLatin1String("no such group: no-such-group-39")), qPrintable(unknown.err));
    QCOMPARE(
        runCtl({ QStringLiteral("sessions"), QStringLiteral("--state"), QStringLiteral("asleep") }).status,
        2);

    // Locked: since when, and the idle limit's end now says why.
    client.command(stateFrame(agent::StateReport::State::Locked, 100));
    QTRY_COMPARE(rowsOf({ QStringLiteral("--state"), QStringLiteral("locked") }).keys(),
        (QStringList { QStringLiteral("7") }));
    const QJsonObject locked = rowsOf().value(QStringLiteral("7"));
    QCOMPARE(locked.value(QLatin1String("end_reason")).toString(), QStringLiteral("locked"));
    QVERIFY(
        QDateTime::fromString(locked.value(QLatin1String("locked_since")).toString(), Qt::ISODate).isValid());
    // Text: one field per column, the end in local time with its zone.
    const QStringList lines = runCtl({ QStringLiteral("sessions"), QStringLiteral("--user"), kAlice })
                                  .out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    const QStringList fields = lines.first().split(QLatin1Char(' '));
    QCOMPARE(fields.size(), 17);
    QCOMPARE(fields.mid(4, 3),
        (QStringList { QStringLiteral("7"), QStringLiteral("yes"), QStringLiteral("locked") }));
    QVERIFY2(
        QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)$"))
            .match(fields.at(9))
            .hasMatch(),
        qPrintable(lines.first()));
    QCOMPARE(fields.mid(11),
        (QStringList { QStringLiteral("locked"), QStringLiteral("0"), QStringLiteral("-"),
            QStringLiteral("thin-12"), QStringLiteral("seat0"), QStringLiteral(":5") }));

    // Back at the keyboard: active, the maximum is the soonest end again.
    client.command(stateFrame(agent::StateReport::State::Active, 0));
    QTRY_COMPARE(rowsOf({ QStringLiteral("--state"), QStringLiteral("active") }).keys(),
        (QStringList { QStringLiteral("7") }));
    QCOMPARE(rowsOf().value(QStringLiteral("7")).value(QLatin1String("end_reason")).toString(),
        QStringLiteral("max"));
    // A report that cannot be read is left out; the link stays.
    client.command(QStringLiteral("frame 86 00"));
    QVERIFY(daemon.waitForLog(QStringLiteral("sent a state report that cannot be read")));
    client.command(QStringLiteral("info"));
    QVERIFY(client.waitForFrames(2));
    QCOMPARE(daemon.stop(), 0);
}

QTEST_GUILESS_MAIN(TestServiceSessionStates)
#include "tst_service_session_states.moc"
