// Planned logoffs against the real service: warnings at each stage (also to
// a session that logs in meanwhile), the logoff on time, the sessions still
// there ended through the test logind after the grace, closed logins while
// the window runs, the plan kept across a crash and carried out late after a
// stop, a cancel, and a CONTROL_GROUP member's plan that never reaches root.
// Stages of seconds, sessions played by peer_tool.py.
#include "AuditRecords.h"
#include "FakeLogindProcess.h"
#include "SessionClient.h"
#include "SessionLogins.h"
#include "TestConfig.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>

using namespace service_test;

namespace {

constexpr int MSG_MESSAGE = 0x02;
constexpr int MSG_LOGOFF = 0x03;
const QStringList kShortChecks { QStringLiteral("--check-interval-ms=1000") };
// What our nologin file holds; an admin's own never does.
const QByteArray kOurNologin = QByteArrayLiteral(
    "New logins are closed: a planned logoff is under way. (Velmora agent: planned logoff)\n");

QStringList configLines(const QTemporaryDir& files, const QStringList& extra = {})
{
    return QStringList { QStringLiteral("LOG_LEVEL = debug"), QStringLiteral("SESSION_BACKSTOP_GRACE = 2"),
        QStringLiteral("NOLOGIN_FILE = %1").arg(files.filePath(QStringLiteral("nologin"))),
        QStringLiteral("METRICS_FILE = %1").arg(files.filePath(QStringLiteral("metrics.prom"))) }
    + extra;
}

// A service on a configuration of its own, its nologin and metrics files beside it.
struct Service
{
    explicit Service(const QStringList& extra = {})
        : config(configLines(files, extra))
        , daemon(config)
    { }

    QTemporaryDir files;
    TestConfig config;
    Daemon daemon;
};

// The test logind up, with alice's graphical session 7.
bool withAlice(FakeLogindProcess& logind)
{
    return logind.ready() && logind.addSession(QStringLiteral("7"), 4242, QStringLiteral("alice"));
}

std::unique_ptr<SessionClient> loggedIn(
    const Service& service, const QString& user, const QString& name, bool asNobody = false)
{
    return service_test::loggedIn(service.daemon, service.config, user, name, asNobody);
}

QList<QJsonObject> framesOfKind(const SessionClient& client, int kind)
{
    QList<QJsonObject> out;
    for (const QJsonObject& frame : client.frames()) {
        if (frame.value(QLatin1String("kind")).toInt() == kind)
            out.append(frame);
    }
    return out;
}

QString messageText(const QJsonObject& frame)
{
    return frame.value(QLatin1String("payload")).toObject().value(QLatin1String("message")).toString();
}

QJsonObject planned(const QStringList& arguments)
{
    const CtlResult result
        = runCtl(QStringList { QStringLiteral("--json"), QStringLiteral("logoff") } + arguments);
    if (result.status != 0)
        qWarning("logoff %s: %s", qPrintable(arguments.join(QLatin1Char(' '))),
            qPrintable(result.out + result.err));
    return QJsonDocument::fromJson(result.out.toUtf8()).object();
}

bool exists(const QTemporaryDir& files, const QString& name)
{
    return QFile::exists(files.filePath(name));
}

QString fileText(const QTemporaryDir& files, const QString& name)
{
    QFile file(files.filePath(name));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class TestServicePlannedLogoff : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void maintenanceWindow();
    void survivesACrashBetweenStages();
    void carriedOutLateAtStart();
    void cancelled();
    void staleNologinAtStart_data();
    void staleNologinAtStart();
    void memberPlanSkipsRoot();
    void memberCannotCancelRootsPlan();
    void adminsNologinKept_data();
    void adminsNologinKept();
    void stageAsLongAsTheWaitKept();
    void memberCancelReachesNoFurther();
    void planShorterThanItsStages();
};

// The whole window: three warnings to every session, the one in force to a
// session that logs in after the first, logins closed from the first warning,
// the logoff on time, then the sessions still there (one whose agent was
// killed) ended through logind after the grace; then logins open again.
void TestServicePlannedLogoff::maintenanceWindow()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"))
        QSKIP("needs the test desktop's private system bus (scripts/test-desktop.sh)");
    Service service;
    FakeLogindProcess logind({ QStringLiteral("--no-default-sessions") });
    QVERIFY(withAlice(logind));
    QVERIFY(logind.addSession(QStringLiteral("8"), 4243, QStringLiteral("bob")));
    QVERIFY2(service.daemon.start(kShortChecks), qPrintable(service.daemon.log()));

    // bob's agent in session 8, alice's in session 7.
    QVERIFY(logind.bindPid(QCoreApplication::applicationPid(), QStringLiteral("8")));
    std::unique_ptr<SessionClient> bob = loggedIn(service, QStringLiteral("bob"), QStringLiteral("bob"));
    QVERIFY(bob);
    QVERIFY2(service.daemon.waitForLog(QStringLiteral("belongs to logind session 8")),
        qPrintable(service.daemon.log()));
    QVERIFY(logind.bindPid(QCoreApplication::applicationPid(), QStringLiteral("7")));
    const auto alice = loggedIn(service, QStringLiteral("alice"), QStringLiteral("alice"));
    QVERIFY(alice);
    QVERIFY2(service.daemon.waitForLog(QStringLiteral("belongs to logind session 7")),
        qPrintable(service.daemon.log()));

    QElapsedTimer clock;
    clock.start();
    const QJsonObject plan = planned({ QStringLiteral("--in"), QStringLiteral("12s"),
        QStringLiteral("--warn"), QStringLiteral("9s,6s,3s"), QStringLiteral("--message"),
        QStringLiteral("Maintenance of the file server"), QStringLiteral("--no-new-logins") });
    const qint64 answeredMs = clock.elapsed();
    QCOMPARE(plan.value(QLatin1String("id")).toString(), QStringLiteral("1"));
    QCOMPARE(plan.value(QLatin1String("stages_left")).toArray(), (QJsonArray { 9, 6, 3 }));
    QVERIFY(plan.value(QLatin1String("user")).isNull());
    const CtlResult listed = runCtl({ QStringLiteral("schedule") });
    QCOMPARE(listed.status, 0);
    QVERIFY2(listed.out.startsWith(QLatin1String("1 ")) && listed.out.contains(QLatin1String(" everyone "))
            && listed.out.endsWith(QLatin1String("stages left: 9s, 6s, 3s no-new-logins\n")),
        qPrintable(listed.out));
    // The local time says its zone (the audit's times are UTC).
    const QDateTime at = QDateTime::fromString(plan.value(QLatin1String("at")).toString(), Qt::ISODate);
    QVERIFY2(listed.out.contains(at.toLocalTime().toString(QStringLiteral(" yyyy-MM-dd HH:mm:ss t "))),
        qPrintable(listed.out));
    QVERIFY(!exists(service.files, QStringLiteral("nologin")));

    // The first warning (3 s in): every session, logins closed.
    QVERIFY(alice->waitForFrames(1, 6000));
    const QJsonObject first = alice->frames().first();
    QCOMPARE(first.value(QLatin1String("kind")).toInt(), MSG_MESSAGE);
    QCOMPARE(first.value(QLatin1String("payload")).toObject().value(QLatin1String("level")).toString(),
        QStringLiteral("warning"));
    QVERIFY2(messageText(first).contains(QLatin1String("in 9 seconds"))
            && messageText(first).endsWith(QLatin1String("\n\nMaintenance of the file server")),
        qPrintable(messageText(first)));
    QTRY_VERIFY(exists(service.files, QStringLiteral("nologin")));
    QCOMPARE(fileText(service.files, QStringLiteral("nologin")).toUtf8(), kOurNologin);
    QCOMPARE(QFile::permissions(service.files.filePath(QStringLiteral("nologin"))) & 0x0777,
        QFileDevice::Permissions(0x0644));
    QVERIFY(bob->waitForFrames(1));

    // bob's agent dies; another agent of alice's starts mid-window.
    bob.reset();
    const auto late = loggedIn(service, QStringLiteral("alice"), QStringLiteral("late"));
    QVERIFY(late);

    QTRY_VERIFY_WITH_TIMEOUT(!framesOfKind(*alice, MSG_LOGOFF).isEmpty(), 15000);
    const qint64 logoffMs = clock.elapsed();
    QVERIFY2(logoffMs >= 12000 - 100 && logoffMs <= answeredMs + 12000 + 1500,
        qPrintable(QString::number(logoffMs)));
    // Not yet ended: the grace runs.
    QCOMPARE(logind.terminated(), QStringList());
    QCOMPARE(framesOfKind(*alice, MSG_MESSAGE).size(), 3);
    QCOMPARE(alice->frames().last().value(QLatin1String("kind")).toInt(), MSG_LOGOFF);
    // The late one: the warning in force at its login, the two stages after it, the logoff.
    QVERIFY(late->waitForFrames(4));
    QCOMPARE(framesOfKind(*late, MSG_MESSAGE).size(), 3);
    QCOMPARE(late->frames().last().value(QLatin1String("kind")).toInt(), MSG_LOGOFF);

    // After the grace both sessions go: alice's that stayed, and bob's without an agent.
    QTRY_COMPARE_WITH_TIMEOUT(logind.terminated().size(), 2, 6000);
    QVERIFY2(clock.elapsed() >= 12000 + 2000 - 100, qPrintable(QString::number(clock.elapsed())));
    QStringList ended = logind.terminated();
    ended.sort();
    QCOMPARE(ended, (QStringList { QStringLiteral("7"), QStringLiteral("8") }));
    QTRY_VERIFY(!exists(service.files, QStringLiteral("nologin")));
    QCOMPARE(
        runCtl({ QStringLiteral("--json"), QStringLiteral("schedule") }).out.trimmed(), QStringLiteral("[]"));
    // Two logoffs sent (alice's agents), and bob's session that no logoff reached.
    QTRY_VERIFY(fileText(service.files, QStringLiteral("metrics.prom"))
                    .contains(QLatin1String("velmora_agent_forced_ends_total{reason=\"schedule\"} 3\n")));

    const QList<QJsonObject> records = auditRecords(service.config);
    QVERIFY(!records.isEmpty());
    QCOMPARE(recordsOf(records, QStringLiteral("schedule_set")).size(), 1);
    const QList<QJsonObject> warned = recordsOf(records, QStringLiteral("schedule_warned"));
    QCOMPARE(warned.size(), 3);
    for (int stage = 0; stage < 3; ++stage) {
        QCOMPARE(warned.at(stage).value(QLatin1String("stage")).toInt(), stage + 1);
        QCOMPARE(warned.at(stage).value(QLatin1String("caller_uid")).toInt(-1), 0);
    }
    const QList<QJsonObject> done = recordsOf(records, QStringLiteral("schedule_done"));
    QCOMPARE(done.size(), 1);
    QCOMPARE(done.first().value(QLatin1String("reached")).toInt(), 2);
    const QList<QJsonObject> backstop = recordsOf(records, QStringLiteral("backstop"));
    QCOMPARE(backstop.size(), 2);
    QCOMPARE(backstop.first().value(QLatin1String("reason")).toString(), QStringLiteral("schedule"));
    QCOMPARE(service.daemon.stop(), 0);
}

// A SIGKILL between two stages loses nothing and repeats nothing: the second
// warning and the logoff still come, each stage is given once.
void TestServicePlannedLogoff::survivesACrashBetweenStages()
{
    Service service;
    QVERIFY2(service.daemon.start(), qPrintable(service.daemon.log()));
    auto alice = loggedIn(service, QStringLiteral("alice"), QStringLiteral("alice"));
    QVERIFY(alice);
    QVERIFY(!planned(
        { QStringLiteral("--in"), QStringLiteral("8s"), QStringLiteral("--warn"), QStringLiteral("6s,3s") })
                 .isEmpty());
    QVERIFY(alice->waitForFrames(1, 5000));
    // Killed once the first stage is done: sent, and its record written
    // (the frame alone can reach the session a moment before the record).
    QVERIFY2(service.daemon.waitForLog(QStringLiteral("warning 1 of 2")), qPrintable(service.daemon.log()));
    service.daemon.stop(SIGKILL);
    alice.reset();

    QVERIFY2(service.daemon.start(), qPrintable(service.daemon.log()));
    QVERIFY2(service.daemon.waitForLog(QStringLiteral("1 planned logoff(s) kept")),
        qPrintable(service.daemon.log()));
    alice = loggedIn(service, QStringLiteral("alice"), QStringLiteral("alice-again"));
    QVERIFY(alice);
    QTRY_VERIFY_WITH_TIMEOUT(!framesOfKind(*alice, MSG_LOGOFF).isEmpty(), 12000);
    // The warning in force at login, the second stage, the logoff.
    QCOMPARE(framesOfKind(*alice, MSG_MESSAGE).size(), 2);

    const QList<QJsonObject> warned
        = recordsOf(auditRecords(service.config), QStringLiteral("schedule_warned"));
    QCOMPARE(warned.size(), 2);
    QCOMPARE(warned.at(0).value(QLatin1String("stage")).toInt(), 1);
    QCOMPARE(warned.at(1).value(QLatin1String("stage")).toInt(), 2);
    QCOMPARE(recordsOf(auditRecords(service.config), QStringLiteral("schedule_done")).size(), 1);
    QCOMPARE(service.daemon.stop(), 0);
}

// The time passed while the service was stopped: the logoff waits until the
// agents have had a moment to connect again, so that it reaches the session
// that connects just after the start, and one that connects just after the
// logoff went out is sent it too; the warnings are skipped, one line says
// so, the audit says whom it reached, and the sessions are ended after the
// grace.
void TestServicePlannedLogoff::carriedOutLateAtStart()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"))
        QSKIP("needs the test desktop's private system bus (scripts/test-desktop.sh)");
    Service service;
    FakeLogindProcess logind({ QStringLiteral("--no-default-sessions") });
    QVERIFY(withAlice(logind));
    QVERIFY2(service.daemon.start(kShortChecks), qPrintable(service.daemon.log()));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!planned({ QStringLiteral("--user"), QStringLiteral("alice"), QStringLiteral("--in"),
                         QStringLiteral("3s"), QStringLiteral("--warn"), QStringLiteral("2s,1s") })
                 .isEmpty());
    QCOMPARE(service.daemon.stop(), 0);
    // The plan's time is on a whole second, up to one after "in 3 s".
    QTest::qWait(int(std::max<qint64>(0, 4500 - clock.elapsed())));

    QVERIFY2(service.daemon.start(kShortChecks), qPrintable(service.daemon.log()));
    const auto back = loggedIn(service, QStringLiteral("alice"), QStringLiteral("back"));
    QVERIFY(back);
    QVERIFY2(service.daemon.waitForLog(QStringLiteral("Planned logoff 1 for user alice was due at "), 20000),
        qPrintable(service.daemon.log()));
    QVERIFY2(service.daemon.waitForLog(
                 QStringLiteral("while the service was down: carried out now, 2 warning(s) skipped")),
        qPrintable(service.daemon.log()));
    QTRY_VERIFY(!framesOfKind(*back, MSG_LOGOFF).isEmpty());
    const auto later = loggedIn(service, QStringLiteral("alice"), QStringLiteral("later"));
    QVERIFY(later);
    QTRY_VERIFY(!framesOfKind(*later, MSG_LOGOFF).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(logind.terminated(), QStringList { QStringLiteral("7") }, 6000);
    const QList<QJsonObject> records = auditRecords(service.config);
    const QList<QJsonObject> done = recordsOf(records, QStringLiteral("schedule_done"));
    QCOMPARE(done.size(), 1);
    QCOMPARE(done.first().value(QLatin1String("reached")).toInt(), 1);
    QVERIFY(done.first().value(QLatin1String("late")).toBool());
    QCOMPARE(recordsOf(records, QStringLiteral("schedule_done_late")).size(), 1);
    const QList<QJsonObject> skipped = recordsOf(records, QStringLiteral("schedule_skipped"));
    QCOMPARE(skipped.size(), 1);
    QCOMPARE(skipped.first().value(QLatin1String("warnings_skipped")).toInt(), 2);
    QCOMPARE(skipped.first().value(QLatin1String("user")).toString(), QStringLiteral("alice"));
    QCOMPARE(recordsOf(records, QStringLiteral("schedule_warned")).size(), 0);
    QCOMPARE(service.daemon.stop(), 0);
}

// A cancelled window sends no logoff, tells the users and opens logins again.
void TestServicePlannedLogoff::cancelled()
{
    Service service;
    QVERIFY2(service.daemon.start(), qPrintable(service.daemon.log()));
    const auto alice = loggedIn(service, QStringLiteral("alice"), QStringLiteral("alice"));
    QVERIFY(alice);
    QElapsedTimer clock;
    clock.start();
    // A stage before now has no time left to be given: dropped.
    const QJsonObject plan = planned({ QStringLiteral("--in"), QStringLiteral("5s"), QStringLiteral("--warn"),
        QStringLiteral("1m,4s"), QStringLiteral("--no-new-logins") });
    QCOMPARE(plan.value(QLatin1String("stages_left")).toArray(), QJsonArray { 4 });
    QVERIFY(alice->waitForFrames(1, 5000));
    QTRY_VERIFY(exists(service.files, QStringLiteral("nologin")));

    const CtlResult cancel
        = runCtl({ QStringLiteral("schedule"), QStringLiteral("--cancel"), QStringLiteral("1") });
    QCOMPARE(cancel.status, 0);
    QCOMPARE(cancel.out, QStringLiteral("Cancelled planned logoff 1; told 1 session\n"));
    QVERIFY(!exists(service.files, QStringLiteral("nologin")));
    QVERIFY(alice->waitForFrames(2));
    QVERIFY2(messageText(alice->frames().at(1)).contains(QLatin1String("is cancelled")),
        qPrintable(messageText(alice->frames().at(1))));
    const CtlResult again
        = runCtl({ QStringLiteral("schedule"), QStringLiteral("--cancel"), QStringLiteral("1") });
    QCOMPARE(again.status, 1);
    QVERIFY2(again.err.contains(QLatin1String("no planned logoff 1")), qPrintable(again.err));

    // --at: the next such time of the host's clock; cancelled too. Three
    // hours ahead, so that every default stage is still to come.
    const QTime wallTime = QTime::currentTime().addSecs(3 * 3600);
    const QTime atTime(wallTime.hour(), wallTime.minute());
    const QJsonObject atLater = planned({ QStringLiteral("--at"), atTime.toString(QStringLiteral("HH:mm")) });
    const QDateTime at = QDateTime::fromString(atLater.value(QLatin1String("at")).toString(), Qt::ISODate);
    QCOMPARE(at.toLocalTime().time(), atTime);
    QVERIFY2(at > QDateTime::currentDateTimeUtc() && at <= QDateTime::currentDateTimeUtc().addDays(1),
        qPrintable(at.toString(Qt::ISODate)));
    QCOMPARE(atLater.value(QLatin1String("stages_left")).toArray().size(), 4); // 60m, 15m, 5m, 1m by default
    QCOMPARE(
        runCtl({ QStringLiteral("schedule"), QStringLiteral("--cancel"), QStringLiteral("2") }).status, 0);

    // Past the time it had: no logoff.
    QTest::qWait(int(std::max<qint64>(0, 6000 - clock.elapsed())));
    QCOMPARE(framesOfKind(*alice, MSG_LOGOFF).size(), 0);
    const QList<QJsonObject> records = auditRecords(service.config);
    QCOMPARE(recordsOf(records, QStringLiteral("schedule_cancelled")).size(), 2);
    QCOMPARE(recordsOf(records, QStringLiteral("schedule_done")).size(), 0);
    QCOMPARE(service.daemon.stop(), 0);
}

// A nologin file of ours that no plan keeps is removed at start; an admin's
// own stays whatever happens.
void TestServicePlannedLogoff::staleNologinAtStart_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("removed");
    QTest::newRow("ours") << kOurNologin << true;
    QTest::newRow("an admin's") << QByteArrayLiteral("Down for the backup until 06:00\n") << false;
}

void TestServicePlannedLogoff::staleNologinAtStart()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, removed);
    Service service;
    QFile nologin(service.files.filePath(QStringLiteral("nologin")));
    QVERIFY(nologin.open(QIODevice::WriteOnly));
    nologin.write(content);
    nologin.close();
    QVERIFY2(service.daemon.start(), qPrintable(service.daemon.log()));
    QCOMPARE(!exists(service.files, QStringLiteral("nologin")), removed);
    QCOMPARE(service.daemon.stop(), 0);
}

// A member of CONTROL_GROUP plans for everyone: root's session hears nothing,
// also one that logs in while the member's warning is in force, and a plan
// for root is refused.
void TestServicePlannedLogoff::memberPlanSkipsRoot()
{
    if (!runningAsRoot())
        QSKIP("needs root to run the tool as nobody");
    Service service({ QStringLiteral("CONTROL_GROUP = daemon") });
    openToOtherUsers(service.config);
    QVERIFY2(service.daemon.start(), qPrintable(service.daemon.log()));
    const RootAndNobody users(service.daemon, service.config);
    QVERIFY(users.ready());
    const auto& [root, nobody] = users;

    const QStringList member { QStringLiteral("--groups=daemon") };
    const CtlResult forRoot = ctlAsNobody(service.config, member,
        { QStringLiteral("logoff"), QStringLiteral("--user"), QStringLiteral("root"), QStringLiteral("--in"),
            QStringLiteral("2s") });
    QCOMPARE(forRoot.status, 1);
    QVERIFY2(forRoot.err.contains(QLatin1String("permission denied")), qPrintable(forRoot.err));
    const CtlResult plan = ctlAsNobody(service.config, member,
        { QStringLiteral("logoff"), QStringLiteral("--in"), QStringLiteral("5s"), QStringLiteral("--warn"),
            QStringLiteral("4s") });
    QVERIFY2(plan.status == 0, qPrintable(plan.err));

    // Root logs in again once the warning is in force. What its login is
    // owed goes out before the answer to its next request.
    QVERIFY(nobody->waitForFrames(1, 3000));
    const auto lateRoot = loggedIn(service, QStringLiteral("root"), QStringLiteral("late-root"));
    QVERIFY(lateRoot);
    QTRY_COMPARE(loggedInUsers().count(QStringLiteral("root")), 2);
    lateRoot->command(QStringLiteral("info"));
    QVERIFY(lateRoot->waitForFrames(1));
    QVERIFY2(framesOfKind(*nobody, MSG_LOGOFF).isEmpty(), "the late login came after the logoff");
    QCOMPARE(lateRoot->frames().size(), 1);

    QTRY_VERIFY_WITH_TIMEOUT(!framesOfKind(*nobody, MSG_LOGOFF).isEmpty(), 8000);
    QCOMPARE(framesOfKind(*nobody, MSG_MESSAGE).size(), 1);
    root->command(QStringLiteral("info"));
    QVERIFY(root->waitForFrames(1));
    QTest::qWait(200);
    QCOMPARE(root->frames().size(), 1); // the answer to its own request only
    QCOMPARE(lateRoot->frames().size(), 1);
    const QList<QJsonObject> records = auditRecords(service.config);
    const QList<QJsonObject> warned = recordsOf(records, QStringLiteral("schedule_warned"));
    QCOMPARE(warned.size(), 1);
    QCOMPARE(warned.first().value(QLatin1String("skipped")).toInt(), 1);
    QCOMPARE(warned.first().value(QLatin1String("caller_uid")).toInt(), 65534);
    // Both of root's sessions at the logoff.
    QCOMPARE(
        recordsOf(records, QStringLiteral("schedule_done")).first().value(QLatin1String("skipped")).toInt(),
        2);
    QCOMPARE(service.daemon.stop(), 0);
}

// A plan for root's sessions is root's to undo: a member's cancel is
// refused and the plan stays.
void TestServicePlannedLogoff::memberCannotCancelRootsPlan()
{
    if (!runningAsRoot())
        QSKIP("needs root to run the tool as nobody");
    Service service({ QStringLiteral("CONTROL_GROUP = daemon") });
    openToOtherUsers(service.config);
    QVERIFY2(service.daemon.start(), qPrintable(service.daemon.log()));
    const QString id = planned({ QStringLiteral("--user"), QStringLiteral("root"), QStringLiteral("--in"),
                                   QStringLiteral("1h"), QStringLiteral("--warn"), QStringLiteral("1m") })
                           .value(QLatin1String("id"))
                           .toString();
    QVERIFY(!id.isEmpty());

    const CtlResult cancel = ctlAsNobody(service.config, { QStringLiteral("--groups=daemon") },
        { QStringLiteral("schedule"), QStringLiteral("--cancel"), id });
    QCOMPARE(cancel.status, 1);
    QVERIFY2(cancel.err.contains(QLatin1String("(uid 0) are for root only")), qPrintable(cancel.err));
    const QJsonArray plans = QJsonDocument::fromJson(
        runCtl({ QStringLiteral("--json"), QStringLiteral("schedule") }).out.toUtf8())
                                 .array();
    QCOMPARE(plans.size(), 1);
    QCOMPARE(plans.first().toObject().value(QLatin1String("id")).toString(), id);
    QVERIFY(auditRecords(service.config, QStringLiteral("schedule_cancelled")).isEmpty());
    QCOMPARE(service.daemon.stop(), 0);
}

// Logins an admin closed with a nologin file of their own stay closed, with
// the admin's words, through a plan that closes them too: after its logoff
// and after its cancel.
void TestServicePlannedLogoff::adminsNologinKept_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("after the logoff") << false;
    QTest::newRow("after a cancel") << true;
}

void TestServicePlannedLogoff::adminsNologinKept()
{
    QFETCH(bool, cancel);
    const QByteArray admins = QByteArrayLiteral("Down for the backup until 06:00\n");
    Service service;
    QFile nologin(service.files.filePath(QStringLiteral("nologin")));
    QVERIFY(nologin.open(QIODevice::WriteOnly));
    nologin.write(admins);
    nologin.close();
    QVERIFY2(service.daemon.start(), qPrintable(service.daemon.log()));
    QVERIFY(!planned({ QStringLiteral("--in"), QStringLiteral("3s"), QStringLiteral("--warn"),
                         QStringLiteral("2s"), QStringLiteral("--no-new-logins") })
                 .isEmpty());
    // Logins closed from the first warning, at once.
    QVERIFY2(service.daemon.waitForLog(QStringLiteral("exists already and is left as it is")),
        qPrintable(service.daemon.log()));
    QCOMPARE(fileText(service.files, QStringLiteral("nologin")).toUtf8(), admins);

    if (cancel) {
        QCOMPARE(
            runCtl({ QStringLiteral("schedule"), QStringLiteral("--cancel"), QStringLiteral("1") }).status,
            0);
    } else {
        // Logins stay closed through the grace after the logoff (2 s); a
        // second plan's warning, due later, marks a time after it.
        QVERIFY(!planned({ QStringLiteral("--in"), QStringLiteral("60s"), QStringLiteral("--warn"),
                             QStringLiteral("52s") })
                     .isEmpty());
        QVERIFY2(service.daemon.waitForLog(
                     QStringLiteral("Planned logoff 1 for everyone: sending a logoff"), 6000),
            qPrintable(service.daemon.log()));
        QVERIFY2(service.daemon.waitForLog(QStringLiteral("Planned logoff 2: warning 1 of 1"), 12000),
            qPrintable(service.daemon.log()));
    }
    // Answered once the service has done with what it was doing, logins included.
    QCOMPARE(runCtl({ QStringLiteral("schedule") }).status, 0);
    QCOMPARE(fileText(service.files, QStringLiteral("nologin")).toUtf8(), admins);
    QCOMPARE(service.daemon.stop(), 0);
    QCOMPARE(fileText(service.files, QStringLiteral("nologin")).toUtf8(), admins);
}

// A first stage as long as the whole wait is kept, and given at once; the
// next one follows on time.
void TestServicePlannedLogoff::stageAsLongAsTheWaitKept()
{
    Service service;
    QVERIFY2(service.daemon.start(), qPrintable(service.daemon.log()));
    const auto alice = loggedIn(service, QStringLiteral("alice"), QStringLiteral("alice"));
    QVERIFY(alice);
    const QJsonObject plan = planned(
        { QStringLiteral("--in"), QStringLiteral("5s"), QStringLiteral("--warn"), QStringLiteral("5s,2s") });
    QCOMPARE(plan.value(QLatin1String("stages_left")).toArray(), (QJsonArray { 5, 2 }));
    // Before the second stage is due (3 s in).
    QVERIFY(alice->waitForFrames(1, 2500));
    QVERIFY2(messageText(alice->frames().first()).contains(QLatin1String("(in 5 seconds)")),
        qPrintable(messageText(alice->frames().first())));
    QTRY_VERIFY_WITH_TIMEOUT(!framesOfKind(*alice, MSG_LOGOFF).isEmpty(), 8000);
    const QList<QJsonObject> warnings = framesOfKind(*alice, MSG_MESSAGE);
    QCOMPARE(warnings.size(), 2);
    QVERIFY2(messageText(warnings.at(1)).contains(QLatin1String("(in 2 seconds)")),
        qPrintable(messageText(warnings.at(1))));
    QCOMPARE(service.daemon.stop(), 0);
}

// A member may cancel only a plan whose targets it could reach itself:
// root's plan for everyone reaches root's sessions, so it stays, and a plan
// for another user is cancelled with the notice to that user alone.
void TestServicePlannedLogoff::memberCancelReachesNoFurther()
{
    if (!runningAsRoot())
        QSKIP("needs root to run the tool as nobody");
    Service service({ QStringLiteral("CONTROL_GROUP = daemon") });
    openToOtherUsers(service.config);
    QVERIFY2(service.daemon.start(), qPrintable(service.daemon.log()));
    const RootAndNobody users(service.daemon, service.config);
    QVERIFY(users.ready());
    const auto& [root, nobody] = users;
    QVERIFY(!planned(
        { QStringLiteral("--in"), QStringLiteral("1h"), QStringLiteral("--warn"), QStringLiteral("30m") })
                 .isEmpty());
    QVERIFY(!planned({ QStringLiteral("--user"), QStringLiteral("nobody"), QStringLiteral("--in"),
                         QStringLiteral("1h"), QStringLiteral("--warn"), QStringLiteral("30m") })
                 .isEmpty());

    const QStringList member { QStringLiteral("--groups=daemon") };
    const CtlResult rootsPlan = ctlAsNobody(service.config, member,
        { QStringLiteral("schedule"), QStringLiteral("--cancel"), QStringLiteral("1") });
    QCOMPARE(rootsPlan.status, 1);
    QVERIFY2(rootsPlan.err.contains(QLatin1String("only root may cancel it")), qPrintable(rootsPlan.err));
    const CtlResult nobodysPlan = ctlAsNobody(service.config, member,
        { QStringLiteral("schedule"), QStringLiteral("--cancel"), QStringLiteral("2") });
    QCOMPARE(nobodysPlan.status, 0);
    QCOMPARE(nobodysPlan.out, QStringLiteral("Cancelled planned logoff 2; told 1 session\n"));
    QTRY_COMPARE(framesOfKind(*nobody, MSG_MESSAGE).size(), 1);
    QVERIFY(messageText(framesOfKind(*nobody, MSG_MESSAGE).first()).contains(QLatin1String("is cancelled")));
    root->command(QStringLiteral("info"));
    QVERIFY(root->waitForFrames(1));
    QCOMPARE(framesOfKind(*root, MSG_MESSAGE).size(), 0);
    QVERIFY(runCtl({ QStringLiteral("schedule") }).out.startsWith(QLatin1String("1 ")));
    QCOMPARE(service.daemon.stop(), 0);
}

// A plan shorter than every stage asked for still warns, at once, and the
// tool says which stages were dropped.
void TestServicePlannedLogoff::planShorterThanItsStages()
{
    Service service;
    QVERIFY2(service.daemon.start(), qPrintable(service.daemon.log()));
    const auto alice = loggedIn(service, QStringLiteral("alice"), QStringLiteral("alice"));
    QVERIFY(alice);
    const QJsonObject plan = planned({ QStringLiteral("--in"), QStringLiteral("30s") });
    QCOMPARE(plan.value(QLatin1String("stages_dropped")).toArray(), (QJsonArray { 3600, 900, 300, 60 }));
    QCOMPARE(plan.value(QLatin1String("stages_left")).toArray().size(), 1);
    QVERIFY(alice->waitForFrames(1));
    // At once: 30 s left, or 31 with the time put on the next whole second.
    QVERIFY2(messageText(alice->frames().first())
                 .contains(QRegularExpression(QStringLiteral("\\(in 3[01] seconds\\)"))),
        qPrintable(messageText(alice->frames().first())));
    const CtlResult text = runCtl({ QStringLiteral("logoff"), QStringLiteral("--in"), QStringLiteral("50s"),
        QStringLiteral("--warn"), QStringLiteral("1m,40s") });
    QCOMPARE(text.status, 0);
    QVERIFY2(
        text.out.endsWith(QLatin1String("stages left: 40s\nstages dropped, their time has passed: 1m\n")),
        qPrintable(text.out));
    QCOMPARE(service.daemon.stop(), 0);
}

QTEST_GUILESS_MAIN(TestServicePlannedLogoff)
#include "tst_service_planned_logoff.moc"
