// The service and logind: the real daemon and real tray agents against the
// fake logind on the test desktop's private system bus. The service maps each
// agent to its session by pid, counts the maximum session from the session's
// start and ends (TerminateSession) a graphical session whose limit has run
// out by more than the grace, whatever happened to its agent.
#include "AgentProcess.h"
#include "AuditRecords.h"
#include "FakeLogindProcess.h"
#include "LogindStage.h"
#include "SessionClient.h"
#include "TestConfig.h"
#include "ipc/session/StateReport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <memory>

using namespace service_test;

namespace {

// The own session's user (not root, so governed).
constexpr uint kUid = LogindStage::kUid;
const QString kUser = LogindStage::user();
const QRegularExpression kMaxSession(QStringLiteral("^Set maxsession to (\\d+)$"));

// How often the service retries what failed; the backstop itself wakes at the
// deadline, so an end comes within one interval of it at the latest. The
// re-list is due sooner than the next check, so every check lists logind's
// sessions again: a missed SessionNew is caught within one check, and the
// test counts the checks by the listings.
constexpr int kCheckMs = 1000;
const QStringList kShortChecks { QStringLiteral("--check-interval-ms=%1").arg(kCheckMs),
    QStringLiteral("--relist-interval-ms=%1").arg(kCheckMs / 2) };

// The backstop's end of a session started so that its end is due at dueMs on
// the test's clock: not before, and within one check interval after.
bool endedOnTime(qint64 elapsedMs, qint64 dueMs)
{
    if (elapsedMs >= dueMs - 100 && elapsedMs <= dueMs + kCheckMs)
        return true;
    qWarning("ended at %lld ms, due at %lld ms", elapsedMs, dueMs);
    return false;
}

QStringList configLines(const QStringList& extra)
{
    return QStringList { QStringLiteral("LOG_LEVEL = debug"), QStringLiteral("SESSION_BACKSTOP_GRACE = 2") }
    + extra;
}

QString eventsFile(const TestConfig& config, const QString& name)
{
    return config.dir() + QLatin1Char('/') + name + QStringLiteral(".events");
}

// The maximum session the service sent a python session, -1 without one.
qint64 sentMaxSession(const QString& socket, const TestConfig& config, const QString& name)
{
    SessionClient client(socket, eventsFile(config, name));
    if (!client.waitReady())
        return -1;
    client.command(QStringLiteral("info"));
    if (!client.waitForFrames(1))
        return -1;
    const QJsonObject payload = client.frames().first().value(QLatin1String("payload")).toObject();
    return payload.contains(QLatin1String("maxSession"))
        ? qint64(payload.value(QLatin1String("maxSession")).toDouble())
        : -1;
}

// The maximum session a real agent was given, -1 when it logged none in time.
qint64 agentMaxSession(AgentProcess& agent, int timeoutMs = 15000)
{
    if (!agent.waitForMessage(kMaxSession, timeoutMs))
        return -1;
    return kMaxSession.match(agent.messages(kMaxSession).last()).captured(1).toLongLong();
}

int countLines(const QString& log, const QString& text)
{
    return log.count(text);
}

// The service's listings of logind's sessions so far: one at its start, one
// per check with kShortChecks.
int listings(const FakeLogindProcess& logind)
{
    return logind.calls().count(QStringLiteral("ListSessions"));
}

// Waits until count more checks have run, false when they did not within 10 s.
bool checksPassed(const FakeLogindProcess& logind, int count)
{
    const int until = listings(logind) + count;
    QElapsedTimer waited;
    waited.start();
    while (listings(logind) < until && waited.elapsed() < 10000)
        QTest::qWait(50);
    return listings(logind) >= until;
}

// The service's reads (GetAll) of a session so far.
int reads(const FakeLogindProcess& logind, const QString& id)
{
    return logind.calls()
        .filter(QStringLiteral("GetAll /org/freedesktop/login1/session/") + id + QLatin1Char(' '))
        .size();
}

// The holds of session 7 the service recorded, by an inhibitor of source
// whose who began "Call\n\x1b[31m" and went on for 400 characters: the
// audit's idle_inhibit states in order, who cut there and escaped and cut in
// the log.
bool holdsRecorded(
    const TestConfig& config, const QString& log, const QString& source, const QStringList& states)
{
    QStringList seen;
    for (const QJsonObject& record : auditRecords(config, QStringLiteral("idle_inhibit"))) {
        seen.append(record.value(QLatin1String("state")).toString());
        if (record.value(QLatin1String("logind_session")).toString() != QLatin1String("7")
            || record.value(QLatin1String("source")).toString() != source
            || record.value(QLatin1String("who")).toString().size() >= 300) {
            qWarning("audit record %s", QJsonDocument(record).toJson(QJsonDocument::Compact).constData());
            return false;
        }
    }
    if (seen != states) {
        qWarning("audit states %s", qPrintable(seen.join(QLatin1Char(','))));
        return false;
    }
    const bool logged = states.isEmpty()
        || (log.contains(QStringLiteral("Idle inhibitor of Call\\x0a\\x1b[31m"))
            && !log.contains(QString(300, QLatin1Char('w'))));
    if (!logged)
        qWarning("%s", qPrintable(log));
    return logged;
}

} // namespace

class TestServiceLogind : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void killedAgentSessionEndedOnce();
    void extendedSessionEndsAtItsNewEnd_data();
    void extendedSessionEndsAtItsNewEnd();
    void extensionOutlivesItsAgent();
    void stoppedAgentPastLimit();
    void restartedAgentKeepsTheSessionsEnd();
    void backstopSparesOtherSessions_data();
    void backstopSparesOtherSessions();
    void backstopEndsOnTime_data();
    void backstopEndsOnTime();
    void lockedSessionEndedByTheBackstop();
    void realLockerAndNoAgentEndedByTheBackstop();
    void idleInhibitorHoldsOffTheBackstop_data();
    void idleInhibitorHoldsOffTheBackstop();
    void agentsHoldHoldsOffTheBackstop_data();
    void agentsHoldHoldsOffTheBackstop();
    void idleHintResetByOwner_data();
    void idleHintResetByOwner();
    void closingSessionNotEnded();
    void invalidatedIdleHintReadAgain();
    void unannouncedSessionEndedAfterRelist();
    void sessionsListsNoAgentRows();
    void withoutLogind_data();
    void withoutLogind();
    void agentOutsideItsSessionNamesIt_data();
    void agentOutsideItsSessionNamesIt();
};

void TestServiceLogind::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"))
        QSKIP("needs the test desktop's private system bus (scripts/test-desktop.sh)");
}

// The agent dies before its limit: the service ends the session itself, once,
// no earlier than the maximum plus the grace from the session's start.
void TestServiceLogind::killedAgentSessionEndedOnce()
{
    TestConfig config(configLines({ QStringLiteral("SESSION_MAX_TIME = 6") }));
    LogindStage stage(config);
    QVERIFY(stage.up(2, kShortChecks));
    auto& [logind, daemon, clock] = stage;

    AgentProcess agent;
    const qint64 given = agentMaxSession(agent);
    QVERIFY2(given >= 1 && given <= 4, qPrintable(agent.log()));
    agent.process().kill();
    QVERIFY(agent.finish(5000) || agent.process().state() == QProcess::NotRunning);
    QVERIFY2(daemon.waitForLog(QStringLiteral("The agent of logind session 7 (user alice) went away")),
        qPrintable(daemon.log()));

    QTRY_COMPARE_WITH_TIMEOUT(logind.terminated(), QStringList { QStringLiteral("7") }, 30000);
    // Started 2 s before the clock, ended no earlier than 6 + 2 s after its start.
    QVERIFY2(clock.elapsed() >= 5900, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(endedOnTime(clock.elapsed(), 6000));
    QVERIFY2(daemon.waitForLog(QStringLiteral(
                 "Session backstop: ending logind session 7 of user alice: maximum session of 6 s passed")),
        qPrintable(daemon.log()));
    // Two more checks: still once.
    QVERIFY(checksPassed(logind, 2));
    QCOMPARE(logind.terminations(), QStringList { QStringLiteral("TerminateSession 7") });
    QCOMPARE(countLines(daemon.log(), QStringLiteral("Session backstop:")), 1);
    QCOMPARE(daemon.stop(), 0);
}

// Time the user was granted, or an admin added, moves the backstop's end
// too: a session whose agent then stopped acting is ended at the new end,
// not the old one.
void TestServiceLogind::extendedSessionEndsAtItsNewEnd_data()
{
    QTest::addColumn<bool>("byAdmin");
    QTest::newRow("asked by the user") << false;
    QTest::newRow("added by an admin") << true;
}

void TestServiceLogind::extendedSessionEndsAtItsNewEnd()
{
    QFETCH(bool, byAdmin);
    TestConfig config(
        configLines({ QStringLiteral("SESSION_MAX_TIME = 6"), QStringLiteral("SESSION_EXTEND = 5") }));
    LogindStage stage(config);
    QVERIFY(stage.up(2, kShortChecks));
    auto& [logind, daemon, clock] = stage;

    SessionClient agent(daemon.ipcSocket(), eventsFile(config, QStringLiteral("agent")));
    QVERIFY(agent.waitReady());
    agent.command(QStringLiteral("login alice"));
    agent.command(QStringLiteral("info"));
    QVERIFY(agent.waitForFrames(1));
    if (byAdmin) {
        QCOMPARE(
            runCtl({ QStringLiteral("extend"), QStringLiteral("--user"), kUser, QStringLiteral("5") }).status,
            0);
        QVERIFY2(daemon.waitForLog(QStringLiteral(
                     "Extended the session of user alice (session 7) by 5 s at an admin's request")),
            qPrintable(daemon.log()));
    } else {
        agent.command(QStringLiteral("frame 84 ")); // REQ_EXTEND
        QVERIFY(agent.waitForFrames(2));
        const QJsonObject granted = agent.frames().at(1).value(QLatin1String("payload")).toObject();
        QVERIFY2(!granted.contains(QLatin1String("refused")), qPrintable(daemon.log()));
        QVERIFY2(
            daemon.waitForLog(QStringLiteral("Extended the session of user alice (logind session 7) by 5 s")),
            qPrintable(daemon.log()));
    }

    // Started 2 s before the clock: 6 s + 5 s granted + 2 s grace from its start.
    QTRY_COMPARE_WITH_TIMEOUT(logind.terminated(), QStringList { QStringLiteral("7") }, 30000);
    QVERIFY(endedOnTime(clock.elapsed(), 11000));
    QVERIFY2(daemon.waitForLog(QStringLiteral(
                 "Session backstop: ending logind session 7 of user alice: maximum session of 11 s passed")),
        qPrintable(daemon.log()));
    QCOMPARE(daemon.stop(), 0);
}

// Time granted in a logind session belongs to the session, not to the agent
// that asked: once the first agent's connection is gone without a logout (as
// when it is killed), the next one in the session gets the maximum with the
// time in it, no request left, and a refusal when it asks.
void TestServiceLogind::extensionOutlivesItsAgent()
{
    TestConfig config(configLines({ QStringLiteral("SESSION_MAX_TIME = 600"),
        QStringLiteral("SESSION_EXTEND = 60"), QStringLiteral("SESSION_EXTEND_MAX = 1") }));
    LogindStage stage(config);
    QVERIFY(stage.up(0, kShortChecks));
    auto& [logind, daemon, clock] = stage;
    const auto payload = [](const SessionClient& client, int i) {
        return client.frames().at(i).value(QLatin1String("payload")).toObject();
    };
    {
        // Answered once logind has named the session, as for a tray agent.
        SessionClient first(daemon.ipcSocket(), eventsFile(config, QStringLiteral("first")));
        QVERIFY(first.waitReady());
        first.command(QStringLiteral("info"));
        QVERIFY(first.waitForFrames(1));
        first.command(QStringLiteral("login alice"));
        first.command(QStringLiteral("frame 84 ")); // REQ_EXTEND
        QVERIFY(first.waitForFrames(2));
        QVERIFY2(!payload(first, 1).contains(QLatin1String("refused")), qPrintable(daemon.log()));
    }
    QVERIFY2(daemon.waitForLog(QStringLiteral("The agent of logind session 7 (user alice) went away")),
        qPrintable(daemon.log()));

    SessionClient again(daemon.ipcSocket(), eventsFile(config, QStringLiteral("again")));
    QVERIFY(again.waitReady());
    again.command(QStringLiteral("info"));
    QVERIFY(again.waitForFrames(1));
    again.command(QStringLiteral("login alice"));
    const QJsonObject policy = payload(again, 0);
    // 600 s + 60 s from the session's start, a few seconds ago.
    const qint64 maxSession = qint64(policy.value(QLatin1String("maxSession")).toDouble());
    QVERIFY2(maxSession > 600 + 30 && maxSession <= 660, qPrintable(QString::number(maxSession)));
    QCOMPARE(policy.value(QLatin1String("extendsLeft")).toInt(-1), 0);
    again.command(QStringLiteral("frame 84 "));
    QVERIFY(again.waitForFrames(2));
    QVERIFY2(payload(again, 1)
                 .value(QLatin1String("refused"))
                 .toString()
                 .contains(QLatin1String("No more extensions")),
        qPrintable(daemon.log()));
    QVERIFY(logind.terminated().isEmpty());
    QCOMPARE(daemon.stop(), 0);
}

// A stopped agent cannot act on its limit; the backstop does.
void TestServiceLogind::stoppedAgentPastLimit()
{
    TestConfig config(configLines({ QStringLiteral("SESSION_MAX_TIME = 6") }));
    LogindStage stage(config);
    QVERIFY(stage.up(2, kShortChecks));
    auto& [logind, daemon, clock] = stage;

    AgentProcess agent;
    QVERIFY2(agentMaxSession(agent) >= 1, qPrintable(agent.log()));
    ::kill(pid_t(agent.pid()), SIGSTOP);
    QTRY_COMPARE_WITH_TIMEOUT(logind.terminated(), QStringList { QStringLiteral("7") }, 30000);
    QVERIFY(endedOnTime(clock.elapsed(), 6000));
    QCOMPARE(logind.terminations(), QStringList { QStringLiteral("TerminateSession 7") });
    // Still connected, only stopped: no "went away".
    QVERIFY(!daemon.log().contains(QLatin1String("went away")));
    ::kill(pid_t(agent.pid()), SIGCONT);
    QCOMPARE(daemon.stop(), 0);
}

// An agent started again in a session that began earlier gets what is left of
// the session's maximum, not a fresh one.
void TestServiceLogind::restartedAgentKeepsTheSessionsEnd()
{
    TestConfig config(configLines({ QStringLiteral("SESSION_MAX_TIME = 600") }));
    LogindStage stage(config);
    QVERIFY(stage.up(20));
    auto& [logind, daemon, clock] = stage;

    qint64 first = -1;
    {
        AgentProcess agent;
        first = agentMaxSession(agent);
        QVERIFY2(first > 500 && first <= 580, qPrintable(agent.log()));
        agent.process().kill();
        agent.finish(5000);
    }
    QTest::qWait(2000);
    AgentProcess again;
    const qint64 second = agentMaxSession(again);
    QVERIFY2(
        second > 500 && second <= first - 2, qPrintable(QStringLiteral("%1 then %2").arg(first).arg(second)));
    QVERIFY(logind.terminated().isEmpty());
    QCOMPARE(daemon.stop(), 0);
}

void TestServiceLogind::backstopSparesOtherSessions_data()
{
    QTest::addColumn<QString>("policy");
    QTest::addColumn<QString>("reason");

    QTest::newRow("maximum session") << QStringLiteral("SESSION_MAX_TIME = 10")
                                     << QStringLiteral("maximum session of 10 s passed");
    QTest::newRow("idle limit") << QStringLiteral("SESSION_MAX_IDLE = 10") << QStringLiteral("idle for");
}

// With no agent anywhere and the same policy for all, only the graphical
// session of a user is ended: never root's, a text console or an ssh login.
void TestServiceLogind::backstopSparesOtherSessions()
{
    QFETCH(QString, policy);
    QFETCH(QString, reason);

    TestConfig config(configLines({ policy }));
    FakeLogindProcess logind({ QStringLiteral("--no-default-sessions") });
    QVERIFY(logind.ready());
    const QString user = QStringLiteral("user");
    QVERIFY(logind.addSession(QStringLiteral("7"), kUid, kUser, user, QStringLiteral("x11"), 100));
    QVERIFY(
        logind.addSession(QStringLiteral("8"), 0, QStringLiteral("root"), user, QStringLiteral("x11"), 100));
    QVERIFY(logind.addSession(QStringLiteral("9"), kUid, kUser, user, QStringLiteral("tty"), 100));
    QVERIFY(logind.addSession(QStringLiteral("10"), kUid, kUser, user, QStringLiteral("tty"), 100));
    QVERIFY(logind.setProperty(QStringLiteral("10"), QStringLiteral("Remote"), true));
    QVERIFY(logind.addSession(
        QStringLiteral("11"), kUid, kUser, QStringLiteral("greeter"), QStringLiteral("x11"), 100));
    for (const QString& id : { QStringLiteral("7"), QStringLiteral("8"), QStringLiteral("9"),
             QStringLiteral("10"), QStringLiteral("11") })
        QVERIFY(logind.setIdle(id, true, 100));
    Daemon daemon(config);
    QVERIFY2(daemon.start(kShortChecks), qPrintable(daemon.log()));

    QTRY_COMPARE_WITH_TIMEOUT(logind.terminated(), QStringList { QStringLiteral("7") }, 30000);
    QVERIFY2(daemon.waitForLog(
                 QStringLiteral("Session backstop: ending logind session 7 of user alice: ") + reason),
        qPrintable(daemon.log()));
    // Two more checks: still only the desktop.
    QVERIFY(checksPassed(logind, 2));
    QCOMPARE(logind.terminated(), QStringList { QStringLiteral("7") });
    QCOMPARE(daemon.stop(), 0);
}

void TestServiceLogind::backstopEndsOnTime_data()
{
    QTest::addColumn<QString>("policy");
    QTest::addColumn<uint>("startedAgo");
    QTest::addColumn<bool>("idle"); // idle since the start of the test
    QTest::addColumn<uint>("failedReads");
    QTest::addColumn<QString>("reason");

    QTest::newRow("idle end") << QStringLiteral("SESSION_MAX_IDLE = 4") << 0u << true << 0u
                              << QStringLiteral("idle for 6 s, idle limit 4 s");
    QTest::newRow("first reads fail") << QStringLiteral("SESSION_MAX_TIME = 6") << 2u << false << 2u
                                      << QStringLiteral("maximum session of 6 s passed");
}

// The idle end, like the maximum's, comes at the limit plus the grace from
// the idle-since time, within one check interval. A session whose first
// reads fail (a slow logind) is read again at the next check and still ends
// at its maximum plus grace from its start.
void TestServiceLogind::backstopEndsOnTime()
{
    QFETCH(QString, policy);
    QFETCH(uint, startedAgo);
    QFETCH(bool, idle);
    QFETCH(uint, failedReads);
    QFETCH(QString, reason);

    TestConfig config(configLines({ policy }));
    FakeLogindProcess logind({ QStringLiteral("--no-default-sessions") });
    QVERIFY(logind.ready());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(logind.addSession(
        QStringLiteral("7"), kUid, kUser, QStringLiteral("user"), QStringLiteral("x11"), startedAgo));
    QVERIFY(logind.setIdle(QStringLiteral("7"), idle, 0));
    QVERIFY(logind.failReads(QStringLiteral("7"), failedReads));
    Daemon daemon(config);
    QVERIFY2(daemon.start(kShortChecks), qPrintable(daemon.log()));

    QTRY_COMPARE_WITH_TIMEOUT(logind.terminated(), QStringList { QStringLiteral("7") }, 30000);
    QVERIFY(endedOnTime(clock.elapsed(), 6000));
    QVERIFY2(daemon.waitForLog(
                 QStringLiteral("Session backstop: ending logind session 7 of user alice: ") + reason),
        qPrintable(daemon.log()));
    QVERIFY(logind.calls().filter(QStringLiteral("GetAll /org/freedesktop/login1/session/7")).size()
        >= int(failedReads) + 1);
    QCOMPARE(daemon.stop(), 0);
}

// SESSION_MAX_LOCKED with no agent (killed, never started): the service
// ends a session whose LockedHint has been true for the limit plus the grace,
// reason "locked" in its log and the audit.
void TestServiceLogind::lockedSessionEndedByTheBackstop()
{
    TestConfig config(configLines({ QStringLiteral("SESSION_MAX_LOCKED = 2") }));
    LogindStage stage(config);
    QVERIFY(stage.up(0, kShortChecks));
    auto& [logind, daemon, clock] = stage;
    QVERIFY(checksPassed(logind, 1));
    clock.restart();
    QVERIFY(logind.setLocked(QStringLiteral("7"), true));
    QTRY_COMPARE_WITH_TIMEOUT(logind.terminated(), QStringList { QStringLiteral("7") }, 30000);
    QVERIFY(endedOnTime(clock.elapsed(), 4000));
    QVERIFY2(
        daemon.waitForLog(QStringLiteral(
            "Session backstop: ending logind session 7 of user alice: locked for 4 s, locked limit 2 s")),
        qPrintable(daemon.log()));
    QCOMPARE(daemon.stop(), 0);
    const QList<QJsonObject> ended = auditRecords(config, QStringLiteral("backstop"));
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended.first().value(QLatin1String("reason")).toString(), QStringLiteral("locked"));
}

// A real locker, Debian's xss-lock running i3lock on the test desktop, in the
// governed session: logind's Lock (an admin's lock-session) makes it lock the
// screen and set LockedHint. With the agent killed, the service's backstop
// ends the session past SESSION_MAX_LOCKED and the grace, reason locked.
void TestServiceLogind::realLockerAndNoAgentEndedByTheBackstop()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs the test desktop's X server");
    TestConfig config(configLines({ QStringLiteral("SESSION_MAX_LOCKED = 3") }));
    LogindStage stage(config);
    QVERIFY(stage.up(0, kShortChecks));
    auto& [logind, daemon, clock] = stage;
    QProcess locker;
    locker.setProcessChannelMode(QProcess::MergedChannels);
    locker.start(QStringLiteral("xss-lock"),
        { QStringLiteral("--"), QStringLiteral("i3lock"), QStringLiteral("-n"), QStringLiteral("-c"),
            QStringLiteral("336699") });
    QVERIFY2(locker.waitForStarted(5000), "xss-lock does not start (scripts/install-deps.sh installs it)");
    // xss-lock has found its session (by its pid: the test's, session 7).
    QTRY_VERIFY_WITH_TIMEOUT(logind.calls().filter(QStringLiteral("GetSessionByPID")).size() >= 1, 10000);
    AgentProcess agent;
    QVERIFY2(daemon.waitForLog(QStringLiteral("belongs to logind session 7 of user alice"), 15000),
        qPrintable(daemon.log()));
    agent.process().kill();
    QVERIFY(agent.finish(5000) || agent.process().state() == QProcess::NotRunning);
    QVERIFY2(daemon.waitForLog(QStringLiteral("The agent of logind session 7 (user alice) went away")),
        qPrintable(daemon.log()));

    QDBusMessage lock = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("LockSession"));
    lock << QStringLiteral("7");
    QCOMPARE(QDBusConnection::systemBus().call(lock, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
    // The locker's word, not the test's: xss-lock sets the hint once i3lock runs.
    QTRY_VERIFY_WITH_TIMEOUT(
        logind.calls().contains(QStringLiteral("SetLockedHint /org/freedesktop/login1/session/7 true")),
        10000);
    QElapsedTimer locked;
    locked.start();
    QTRY_COMPARE_WITH_TIMEOUT(logind.terminated(), QStringList { QStringLiteral("7") }, 30000);
    QVERIFY(endedOnTime(locked.elapsed(), 5000));
    QVERIFY2(
        daemon.waitForLog(QStringLiteral(
            "Session backstop: ending logind session 7 of user alice: locked for 5 s, locked limit 3 s")),
        qPrintable(daemon.log()));
    // The locker's own child first: once xss-lock is gone it is no longer ours to find.
    QProcess::execute(QStringLiteral("pkill"), { QStringLiteral("-P"), QString::number(locker.processId()) });
    locker.terminate();
    locker.waitForFinished(5000);
    QCOMPARE(daemon.stop(), 0);
    const QList<QJsonObject> ended = auditRecords(config, QStringLiteral("backstop"));
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended.first().value(QLatin1String("reason")).toString(), QStringLiteral("locked"));
}

void TestServiceLogind::idleInhibitorHoldsOffTheBackstop_data()
{
    QTest::addColumn<QString>("bound");
    QTest::addColumn<QString>("what"); // empty: no inhibitor
    QTest::addColumn<int>("releaseAfterMs"); // -1: held
    QTest::addColumn<qint64>("dueMs");
    QTest::addColumn<QStringList>("states"); // the audit's idle_inhibit records

    // Idle limit 2 s, grace 2 s: 4 s without a hold.
    const QString bound3 = QStringLiteral("SESSION_IDLE_INHIBIT_MAX = 3");
    const QString idle = QStringLiteral("idle");
    QTest::newRow("no inhibitor") << bound3 << QString() << -1 << 4000ll << QStringList();
    QTest::newRow("held: bound + limit + grace")
        << bound3 << idle << -1 << 7000ll
        << QStringList { QStringLiteral("holding"), QStringLiteral("bound_reached") };
    QTest::newRow("released: counts from the release")
        << bound3 << idle << 1000 << 5000ll << QStringList { QStringLiteral("holding") };
    QTest::newRow("bound 0: ignored")
        << QStringLiteral("SESSION_IDLE_INHIBIT_MAX = 0") << idle << -1 << 4000ll << QStringList();
    QTest::newRow("sleep only: no hold")
        << bound3 << QStringLiteral("sleep") << -1 << 4000ll << QStringList();
}

// logind's idle inhibitors of the session's uid hold the idle backstop off
// within SESSION_IDLE_INHIBIT_MAX, read from ListInhibitors when logind
// announces a change (not at each check); each hold and its bound running out
// is in the audit with who and why, escaped and cut as any text of others.
void TestServiceLogind::idleInhibitorHoldsOffTheBackstop()
{
    QFETCH(QString, bound);
    QFETCH(QString, what);
    QFETCH(int, releaseAfterMs);
    QFETCH(qint64, dueMs);
    QFETCH(QStringList, states);

    TestConfig config(configLines({ QStringLiteral("SESSION_MAX_IDLE = 2"), bound }));
    LogindStage stage(config);
    QVERIFY(stage.up(0, kShortChecks));
    auto& [logind, daemon, clock] = stage;
    QVERIFY(checksPassed(logind, 1));
    const QString who = QStringLiteral("Call\n\x1b[31m") + QString(400, QLatin1Char('w'));
    uint inhibitor = 0;
    if (!what.isEmpty()) {
        inhibitor = logind.addInhibitor(what, who, QStringLiteral("A call is on"), kUid);
        QVERIFY(inhibitor > 0);
        QTRY_VERIFY(logind.calls().count(QStringLiteral("ListInhibitors")) >= 2);
    }
    clock.restart();
    QVERIFY(logind.setIdle(QStringLiteral("7"), true, 0));
    if (releaseAfterMs >= 0) {
        QTest::qWait(releaseAfterMs);
        QVERIFY(logind.removeInhibitor(inhibitor));
    }
    QTRY_COMPARE_WITH_TIMEOUT(logind.terminated(), QStringList { QStringLiteral("7") }, 30000);
    QVERIFY(endedOnTime(clock.elapsed(), dueMs));
    QCOMPARE(daemon.stop(), 0);

    QVERIFY(holdsRecorded(config, daemon.log(), QStringLiteral("logind"), states));
    // Read when logind announced a change, not at every check.
    QVERIFY(logind.calls().count(QStringLiteral("ListInhibitors")) <= listings(logind) + 2);
}

void TestServiceLogind::agentsHoldHoldsOffTheBackstop_data()
{
    QTest::addColumn<QString>("bound");
    QTest::addColumn<QString>("ending"); // "": held on; "report": a report without it; "gone": the agent goes
    QTest::addColumn<qint64>("dueMs");
    QTest::addColumn<QStringList>("states"); // the audit's idle_inhibit records

    // Idle limit 2 s, grace 2 s: 4 s without a hold; the bound 3 s.
    const QString bound3 = QStringLiteral("SESSION_IDLE_INHIBIT_MAX = 3");
    QTest::newRow("held: bound + limit + grace")
        << bound3 << QString() << 7000ll
        << QStringList { QStringLiteral("holding"), QStringLiteral("bound_reached") };
    QTest::newRow("reported released: counts from then")
        << bound3 << QStringLiteral("report") << 5000ll << QStringList { QStringLiteral("holding") };
    QTest::newRow("agent gone: its word goes with it")
        << bound3 << QStringLiteral("gone") << 5000ll << QStringList { QStringLiteral("holding") };
    QTest::newRow("bound 0: ignored")
        << QStringLiteral("SESSION_IDLE_INHIBIT_MAX = 0") << QString() << 4000ll << QStringList();
}

// The service has no session bus: an idle inhibitor that only the agent sees
// (the screen saver's, the session manager's) comes in the agent's state
// report and holds the backstop off by the same rule and bound as logind's.
void TestServiceLogind::agentsHoldHoldsOffTheBackstop()
{
    QFETCH(QString, bound);
    QFETCH(QString, ending);
    QFETCH(qint64, dueMs);
    QFETCH(QStringList, states);

    TestConfig config(configLines({ QStringLiteral("SESSION_MAX_IDLE = 2"), bound }));
    LogindStage stage(config);
    QVERIFY(stage.up(0, kShortChecks));
    auto& [logind, daemon, clock] = stage;
    auto client
        = std::make_unique<SessionClient>(daemon.ipcSocket(), eventsFile(config, QStringLiteral("agent")));
    QVERIFY(client->waitReady());
    QVERIFY2(daemon.waitForLog(QStringLiteral("belongs to logind session 7 of user alice")),
        qPrintable(daemon.log()));
    agent::StateReport report;
    report.state = agent::StateReport::State::Active;
    report.hold = agent::StateReport::Hold { QStringLiteral("screensaver"),
        QStringLiteral("Call\n\x1b[31m") + QString(400, QLatin1Char('w')), QStringLiteral("A call is on") };
    client->command(QStringLiteral("frame 86 ") + QString::fromLatin1(report.encode().toHex()));
    // The report is read before the idle hint comes: one more check passes first.
    QVERIFY(checksPassed(logind, 1));
    clock.restart();
    QVERIFY(logind.setIdle(QStringLiteral("7"), true, 0));
    if (!ending.isEmpty()) {
        QTest::qWait(1000);
        if (ending == QLatin1String("gone")) {
            client.reset();
        } else {
            report.state = agent::StateReport::State::Idle;
            report.idleSeconds = 1;
            report.hold.reset();
            client->command(QStringLiteral("frame 86 ") + QString::fromLatin1(report.encode().toHex()));
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(logind.terminated(), QStringList { QStringLiteral("7") }, 30000);
    QVERIFY(endedOnTime(clock.elapsed(), dueMs));
    QCOMPARE(daemon.stop(), 0);

    QVERIFY(holdsRecorded(config, daemon.log(), QStringLiteral("screensaver"), states));
    if (!states.isEmpty())
        QVERIFY(daemon.log().contains(QStringLiteral(
            "(reported by the agent: screensaver) holds off the idle end of logind session 7")));
}

void TestServiceLogind::idleHintResetByOwner_data()
{
    QTest::addColumn<QString>("maximum");
    QTest::addColumn<bool>("endedWhileResetting");

    QTest::newRow("idle backstop held off") << QString() << false;
    QTest::newRow("maximum session not held off") << QStringLiteral("SESSION_MAX_TIME = 6") << true;
}

// logind lets a session's owner set its idle hint: a user who resets it
// keeps the idle backstop away, never the maximum session's. The fake logind
// refuses the hint from anyone else, as logind does.
void TestServiceLogind::idleHintResetByOwner()
{
    QFETCH(QString, maximum);
    QFETCH(bool, endedWhileResetting);

    TestConfig config(configLines({ QStringLiteral("SESSION_MAX_IDLE = 3"), maximum }));
    FakeLogindProcess logind({ QStringLiteral("--no-default-sessions") });
    QVERIFY(logind.ready());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(logind.addSession(QStringLiteral("7"), kUid, kUser));
    QVERIFY(logind.setIdle(QStringLiteral("7"), true, 0));

    // Not the owner (the test runs as another uid): refused.
    QDBusMessage hint = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
        QStringLiteral("/org/freedesktop/login1/session/7"), QStringLiteral("org.freedesktop.login1.Session"),
        QStringLiteral("SetIdleHint"));
    hint << false;
    const QDBusMessage refused = QDBusConnection::systemBus().call(hint, QDBus::Block, 5000);
    QCOMPARE(refused.errorName(), QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"));

    Daemon daemon(config);
    QVERIFY2(daemon.start(kShortChecks), qPrintable(daemon.log()));
    // What the owner's SetIdleHint(false), then the desktop's true again,
    // does: idle anew, from now. Every 2 s.
    QTimer resets;
    resets.setInterval(2000);
    QObject::connect(&resets, &QTimer::timeout, [&logind] {
        logind.setIdle(QStringLiteral("7"), false);
        logind.setIdle(QStringLiteral("7"), true, 0);
    });
    resets.start();
    if (endedWhileResetting) {
        QTRY_COMPARE_WITH_TIMEOUT(logind.terminated(), QStringList { QStringLiteral("7") }, 30000);
        QVERIFY(endedOnTime(clock.elapsed(), 8000));
        QVERIFY(daemon.waitForLog(QStringLiteral("maximum session of 6 s passed")));
    } else {
        QTest::qWait(10000);
        QVERIFY(logind.terminated().isEmpty());
        resets.stop();
        // Once the resets stop, the idle end comes: limit plus grace later.
        QTRY_COMPARE_WITH_TIMEOUT(logind.terminated(), QStringList { QStringLiteral("7") }, 15000);
    }
    QCOMPARE(daemon.stop(), 0);
}

// A session logind is closing (its user logged out, processes linger) is not
// the backstop's to end, even past its deadline; one of the same start and
// policy still active is ended then. The state comes by PropertiesChanged,
// seconds before the end (6 s + 2 s: room for a slow start of the service).
void TestServiceLogind::closingSessionNotEnded()
{
    TestConfig config(configLines({ QStringLiteral("SESSION_MAX_TIME = 6") }));
    FakeLogindProcess logind({ QStringLiteral("--no-default-sessions") });
    QVERIFY(logind.ready());
    QVERIFY(logind.addSession(QStringLiteral("7"), kUid, kUser));
    QVERIFY(logind.addSession(QStringLiteral("8"), kUid, kUser));
    Daemon daemon(config);
    QVERIFY2(daemon.start(kShortChecks), qPrintable(daemon.log()));
    // Read, so the service listens to their signals.
    QTRY_VERIFY_WITH_TIMEOUT(
        reads(logind, QStringLiteral("7")) >= 1 && reads(logind, QStringLiteral("8")) >= 1, 10000);

    QVERIFY(logind.setProperty(QStringLiteral("7"), QStringLiteral("State"), QStringLiteral("closing")));
    QTRY_VERIFY_WITH_TIMEOUT(logind.terminated().contains(QStringLiteral("8")), 30000);
    // Two more checks: 7 still stays.
    QVERIFY(checksPassed(logind, 2));
    QCOMPARE(logind.terminated(), QStringList { QStringLiteral("8") });
    QCOMPARE(daemon.stop(), 0);
}

// logind may say that a property changed without its value: the service
// reads the session again, and the idle end it learns that way comes on time.
void TestServiceLogind::invalidatedIdleHintReadAgain()
{
    TestConfig config(configLines({ QStringLiteral("SESSION_MAX_IDLE = 3") }));
    FakeLogindProcess logind({ QStringLiteral("--no-default-sessions") });
    QVERIFY(logind.ready());
    QVERIFY(logind.addSession(QStringLiteral("7"), kUid, kUser));
    Daemon daemon(config);
    QVERIFY2(daemon.start(kShortChecks), qPrintable(daemon.log()));
    QTRY_VERIFY_WITH_TIMEOUT(reads(logind, QStringLiteral("7")) >= 1, 10000);
    const int before = reads(logind, QStringLiteral("7"));

    QElapsedTimer clock;
    clock.start();
    QVERIFY(logind.invalidateIdle(QStringLiteral("7"), true, 0));
    QTRY_VERIFY_WITH_TIMEOUT(reads(logind, QStringLiteral("7")) > before, 5000);
    // Idle from now: 3 s + 2 s grace.
    QTRY_COMPARE_WITH_TIMEOUT(logind.terminated(), QStringList { QStringLiteral("7") }, 30000);
    QVERIFY(endedOnTime(clock.elapsed(), 5000));
    QVERIFY2(daemon.waitForLog(QStringLiteral(
                 "Session backstop: ending logind session 7 of user alice: idle for 5 s, idle limit 3 s")),
        qPrintable(daemon.log()));
    QCOMPARE(daemon.stop(), 0);
}

// A session whose SessionNew the service missed is found by the re-list and
// ended at its maximum plus the grace all the same.
void TestServiceLogind::unannouncedSessionEndedAfterRelist()
{
    TestConfig config(configLines({ QStringLiteral("SESSION_MAX_TIME = 4") }));
    FakeLogindProcess logind({ QStringLiteral("--no-default-sessions") });
    QVERIFY(logind.ready());
    Daemon daemon(config);
    QVERIFY2(daemon.start(kShortChecks), qPrintable(daemon.log()));
    QTRY_VERIFY_WITH_TIMEOUT(listings(logind) >= 1, 10000);

    QElapsedTimer clock;
    clock.start();
    QVERIFY(logind.addUnannouncedSession(QStringLiteral("7"), kUid, kUser));
    QTRY_COMPARE_WITH_TIMEOUT(logind.terminated(), QStringList { QStringLiteral("7") }, 30000);
    QVERIFY(endedOnTime(clock.elapsed(), 6000));
    QVERIFY2(daemon.waitForLog(QStringLiteral(
                 "Session backstop: ending logind session 7 of user alice: maximum session of 4 s passed")),
        qPrintable(daemon.log()));
    QCOMPARE(daemon.stop(), 0);
}

// `sessions` lists the graphical sessions without an agent; an agent's row
// names its logind session.
void TestServiceLogind::sessionsListsNoAgentRows()
{
    TestConfig config(configLines({}));
    LogindStage stage(config);
    auto& [logind, daemon, clock] = stage;
    QVERIFY(logind.ready());
    QVERIFY(stage.addOwnSession(30));
    QVERIFY(logind.addSession(
        QStringLiteral("8"), kUid, kUser, QStringLiteral("user"), QStringLiteral("wayland"), 40));
    QVERIFY(logind.addSession(
        QStringLiteral("9"), kUid, kUser, QStringLiteral("user"), QStringLiteral("tty"), 40));
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    SessionClient client(daemon.ipcSocket(), eventsFile(config, QStringLiteral("client")));
    QVERIFY(client.waitReady());
    client.command(QStringLiteral("info"));
    QVERIFY(client.waitForFrames(1)); // answered once its session is known

    const CtlResult text = runCtl({ QStringLiteral("sessions") });
    QCOMPARE(text.status, 0);
    const QStringList lines = text.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    const QStringList noAgent = lines.at(1).split(QLatin1Char(' '));
    QCOMPARE(noAgent.size(), 17);
    QCOMPARE(noAgent.at(0), QStringLiteral("-"));
    QCOMPARE(noAgent.at(1), QString::number(kUid));
    QCOMPARE(noAgent.at(2), kUser);
    QVERIFY2(noAgent.at(3).toInt() >= 40, qPrintable(lines.at(1)));
    QCOMPARE(noAgent.at(4), QStringLiteral("8"));
    QCOMPARE(noAgent.at(5), QStringLiteral("no"));
    QCOMPARE(noAgent.at(6), QStringLiteral("no-agent"));

    const CtlResult json = runCtl({ QStringLiteral("--json"), QStringLiteral("sessions") });
    QCOMPARE(json.status, 0);
    const QJsonArray rows = QJsonDocument::fromJson(json.out.toUtf8()).array();
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows.at(0).toObject().value(QLatin1String("logind_session")).toString(), QStringLiteral("7"));
    QCOMPARE(rows.at(0).toObject().value(QLatin1String("agent")).toBool(), true);
    QCOMPARE(rows.at(1).toObject().value(QLatin1String("logind_session")).toString(), QStringLiteral("8"));
    QCOMPARE(rows.at(1).toObject().value(QLatin1String("agent")).toBool(), false);
    QCOMPARE(daemon.stop(), 0);
}

void TestServiceLogind::withoutLogind_data()
{
    QTest::addColumn<QString>("systemBus");

    QTest::newRow("no logind on the bus") << QString();
    QTest::newRow("no system bus") << QStringLiteral("unix:path=/nonexistent/velmora-test-bus");
}

// No logind: one warning, and the policy goes out as set.
void TestServiceLogind::withoutLogind()
{
    QFETCH(QString, systemBus);

    TestConfig config(configLines({ QStringLiteral("SESSION_MAX_TIME = 600") }));
    const QByteArray savedBus = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!systemBus.isEmpty())
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus.toUtf8());
    Daemon daemon(config);
    const bool started = daemon.start(kShortChecks);
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", savedBus);
    QVERIFY2(started, qPrintable(daemon.log()));

    QCOMPARE(sentMaxSession(daemon.ipcSocket(), config, QStringLiteral("first")), 600);
    QCOMPARE(sentMaxSession(daemon.ipcSocket(), config, QStringLiteral("second")), 600);
    QVERIFY2(daemon.waitForLog(QStringLiteral("logind does not answer on the system bus")),
        qPrintable(daemon.log()));
    // Two checks retry quietly (nothing to count them by without a logind).
    QTest::qWait(2 * kCheckMs + kCheckMs / 2);
    QCOMPARE(countLines(daemon.log(), QStringLiteral("logind does not answer")), 1);
    QVERIFY(!daemon.log().contains(QLatin1String("Session backstop")));
    QCOMPARE(daemon.stop(), 0);
}

// A tray agent run as a user service is in no session's processes: it names
// its session by XDG_SESSION_ID, and its maximum counts from that session's
// start; without the variable the service cannot tell (two graphical
// sessions) and sends the maximum as set.
void TestServiceLogind::agentOutsideItsSessionNamesIt_data()
{
    QTest::addColumn<QString>("xdgSessionId");
    QTest::addColumn<qint64>("atMost");
    QTest::addColumn<qint64>("atLeast");
    QTest::newRow("XDG_SESSION_ID of session 7") << QStringLiteral("7") << 6LL << 4LL;
    QTest::newRow("no XDG_SESSION_ID") << QString() << 106LL << 106LL;
}

void TestServiceLogind::agentOutsideItsSessionNamesIt()
{
    QFETCH(QString, xdgSessionId);
    QFETCH(qint64, atMost);
    QFETCH(qint64, atLeast);

    TestConfig config(configLines({ QStringLiteral("SESSION_MAX_TIME = 106") }));
    FakeLogindProcess logind(
        { QStringLiteral("--no-default-sessions"), QStringLiteral("--no-session-by-pid") });
    QVERIFY(logind.ready());
    QVERIFY(logind.addSession(
        QStringLiteral("7"), kUid, kUser, QStringLiteral("user"), QStringLiteral("x11"), 100));
    QVERIFY(logind.addSession(
        QStringLiteral("8"), kUid, kUser, QStringLiteral("user"), QStringLiteral("x11"), 100));
    Daemon daemon(config);
    QVERIFY2(daemon.start(kShortChecks), qPrintable(daemon.log()));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("XDG_SESSION_ID"));
    if (!xdgSessionId.isEmpty())
        env.insert(QStringLiteral("XDG_SESSION_ID"), xdgSessionId);
    AgentProcess agent({}, env);
    const qint64 given = agentMaxSession(agent);
    QVERIFY2(given >= atLeast && given <= atMost, qPrintable(agent.log() + daemon.log()));
    QCOMPARE(daemon.stop(), 0);
}

QTEST_GUILESS_MAIN(TestServiceLogind)
#include "tst_service_logind.moc"
