// The machine's own scheduled shutdown (logind's ScheduledShutdown, as
// `shutdown -r +N "…"` and `shutdown -c` set it through the test logind on
// the test desktop's private system bus) followed as a planned logoff of
// everyone: each stage's warning says the kind and carries the wall message,
// schedule lists it, a restart of the service keeps the stages left, a
// cancel is told to the users.
#include "FakeLogindProcess.h"
#include "SessionClient.h"
#include "TestConfig.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <memory>

using namespace service_test;

namespace {

// logind signals no change of its scheduled shutdown: the service reads it
// every relist interval, shortened here.
const QStringList kStages { QStringLiteral("--shutdown-warnings=30s,15s"),
    QStringLiteral("--relist-interval-ms=1000") };

bool callManager(const QString& member, const QVariantList& arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"), member);
    call.setArguments(arguments);
    return QDBusConnection::systemBus().call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

std::unique_ptr<SessionClient> loggedIn(const Daemon& daemon, const TestConfig& config, const QString& name)
{
    auto client = std::make_unique<SessionClient>(
        daemon.ipcSocket(), config.dir() + QStringLiteral("/%1.events").arg(name));
    if (!client->waitReady())
        return nullptr;
    client->command(QStringLiteral("login ") + name);
    client->command(QStringLiteral("info"));
    if (!client->waitForFrames(1))
        return nullptr;
    return client;
}

// The service's notices a session got: "warning <seconds>" or "cancelled",
// each only when it names the restart and carries the wall message (warnings).
QStringList noticesOf(const SessionClient& client)
{
    QStringList out;
    for (const QJsonObject& frame : client.frames()) {
        const QJsonObject p = frame.value(QLatin1String("payload")).toObject();
        if (frame.value(QLatin1String("kind")).toInt() != 0x02
            || p.value(QLatin1String("shutdown")).toString() != QLatin1String("reboot"))
            continue;
        if (p.value(QLatin1String("notice")).toString() == QLatin1String("logoff_cancelled"))
            out.append(QStringLiteral("cancelled"));
        else if (p.value(QLatin1String("text")).toString() == QLatin1String("Kernel update")
            && p.value(QLatin1String("message"))
                   .toString()
                   .startsWith(QLatin1String("The computer will restart at")))
            out.append(
                QStringLiteral("warning %1").arg(p.value(QLatin1String("seconds")).toInt() > 20 ? 30 : 15));
    }
    return out;
}

QString lastNoticeOf(const SessionClient& client)
{
    const QStringList notices = noticesOf(client);
    return notices.isEmpty() ? QString() : notices.last();
}

} // namespace

class TestServiceScheduledShutdown : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void restartWarnsLikeAPlannedLogoff();
    void cancelBeforeTheWallMessageIsRead();
    void dryRunLogsNobodyOff();
    void changeThatCannotBeRecorded_data();
    void changeThatCannotBeRecorded();
};

void TestServiceScheduledShutdown::restartWarnsLikeAPlannedLogoff()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"))
        QSKIP("needs the test desktop's private system bus (scripts/test-desktop.sh)");
    if (!runningAsRoot())
        QSKIP("needs root to announce two users");
    TestConfig config({ QStringLiteral("LOG_LEVEL = debug") });
    FakeLogindProcess logind({ QStringLiteral("--no-default-sessions") });
    QVERIFY(logind.ready());
    auto daemon = std::make_unique<Daemon>(config);
    QVERIFY2(daemon->start(kStages), qPrintable(daemon->log()));
    auto alice = loggedIn(*daemon, config, QStringLiteral("alice"));
    auto bob = loggedIn(*daemon, config, QStringLiteral("bob"));
    QVERIFY(alice && bob);

    // shutdown -r +40s "Kernel update"
    const qint64 at = QDateTime::currentMSecsSinceEpoch() + 40000;
    QVERIFY(callManager(QStringLiteral("SetWallMessage"), { QStringLiteral("Kernel update"), true }));
    QVERIFY(callManager(QStringLiteral("ScheduleShutdown"),
        { QStringLiteral("reboot"), QVariant::fromValue(quint64(at) * 1000) }));
    QVERIFY2(daemon->waitForLog(QStringLiteral("The machine's reboot at "), 5000), qPrintable(daemon->log()));
    const QString listed = runCtl({ QStringLiteral("schedule") }).out;
    QVERIFY2(listed.contains(QLatin1String(" shutdown reboot stages left: 30s, 15s")), qPrintable(listed));
    const QJsonArray rows = QJsonDocument::fromJson(
        runCtl({ QStringLiteral("--json"), QStringLiteral("sessions") }).out.toUtf8())
                                .array();
    QCOMPARE(rows.size(), 2);
    for (const QJsonValue& row : rows)
        QCOMPARE(row.toObject().value(QLatin1String("end_reason")).toString(), QStringLiteral("shutdown"));

    // The first stage reaches both; then the service restarts, the agents come back.
    for (const SessionClient* client : { alice.get(), bob.get() })
        QTRY_COMPARE_WITH_TIMEOUT(noticesOf(*client), QStringList { QStringLiteral("warning 30") }, 15000);
    alice.reset();
    bob.reset();
    QCOMPARE(daemon->stop(), 0);
    daemon = std::make_unique<Daemon>(config);
    QVERIFY2(daemon->start(kStages), qPrintable(daemon->log()));
    alice = loggedIn(*daemon, config, QStringLiteral("alice"));
    bob = loggedIn(*daemon, config, QStringLiteral("bob"));
    QVERIFY(alice && bob);
    // The same shutdown read again keeps its plan: the warning in force at
    // login, then the stage left, never the first one planned anew.
    for (const SessionClient* client : { alice.get(), bob.get() })
        QTRY_COMPARE_WITH_TIMEOUT(lastNoticeOf(*client), QStringLiteral("warning 15"), 20000);
    QVERIFY2(!daemon->log().contains(QLatin1String("is planned logoff")), qPrintable(daemon->log()));

    // shutdown -c
    QVERIFY(callManager(QStringLiteral("CancelScheduledShutdown"), {}));
    for (const SessionClient* client : { alice.get(), bob.get() })
        QTRY_COMPARE(lastNoticeOf(*client), QStringLiteral("cancelled"));
    QCOMPARE(runCtl({ QStringLiteral("schedule") }).out, QString());
    QVERIFY(daemon->log().contains(QLatin1String("The machine's reboot is cancelled")));
    QCOMPARE(daemon->stop(), 0);
}

// `shutdown -r +20s` and `shutdown -c` at once: the service reads the wall
// message after the first change and gets the answer after the cancel. That
// answer plans nothing: no user is warned of a restart that is off.
// `shutdown -k -r +40s`: logind keeps "dry-reboot", which only writes the
// wall message; the service plans nothing, and a real restart planned
// before it goes with it.
void TestServiceScheduledShutdown::dryRunLogsNobodyOff()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"))
        QSKIP("needs the test desktop's private system bus (scripts/test-desktop.sh)");
    if (!runningAsRoot())
        QSKIP("needs root to announce a user");
    TestConfig config;
    FakeLogindProcess logind({ QStringLiteral("--no-default-sessions") });
    QVERIFY(logind.ready());
    Daemon daemon(config);
    QVERIFY2(daemon.start(kStages), qPrintable(daemon.log()));
    const auto alice = loggedIn(daemon, config, QStringLiteral("alice"));
    QVERIFY(alice);
    const quint64 at = quint64(QDateTime::currentMSecsSinceEpoch() + 40000) * 1000;
    QVERIFY(callManager(
        QStringLiteral("ScheduleShutdown"), { QStringLiteral("reboot"), QVariant::fromValue(at) }));
    QVERIFY2(daemon.waitForLog(QStringLiteral("The machine's reboot at "), 5000), qPrintable(daemon.log()));
    QVERIFY(callManager(
        QStringLiteral("ScheduleShutdown"), { QStringLiteral("dry-reboot"), QVariant::fromValue(at) }));
    QVERIFY2(
        daemon.waitForLog(QStringLiteral("The machine's dry-reboot at "), 5000), qPrintable(daemon.log()));
    QVERIFY2(
        daemon.log().contains(QLatin1String("is a dry run: no logoff is planned")), qPrintable(daemon.log()));
    QTRY_COMPARE(runCtl({ QStringLiteral("schedule") }).out, QString());
    QTRY_COMPARE(lastNoticeOf(*alice), QStringLiteral("cancelled"));
    QVERIFY2(
        !daemon.log().contains(QRegularExpression(QStringLiteral("dry-reboot at \\S+ is planned logoff"))),
        qPrintable(daemon.log()));
    QCOMPARE(daemon.stop(), 0);
}

void TestServiceScheduledShutdown::cancelBeforeTheWallMessageIsRead()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"))
        QSKIP("needs the test desktop's private system bus (scripts/test-desktop.sh)");
    if (!runningAsRoot())
        QSKIP("needs root to announce a user");
    TestConfig config;
    // A logind that signals the change (the race is between its signals).
    FakeLogindProcess logind(
        { QStringLiteral("--no-default-sessions"), QStringLiteral("--shutdown-changes") });
    QVERIFY(logind.ready());
    Daemon daemon(config);
    QVERIFY2(daemon.start(kStages), qPrintable(daemon.log()));
    const auto alice = loggedIn(daemon, config, QStringLiteral("alice"));
    QVERIFY(alice);
    QVERIFY(callManager(QStringLiteral("SetWallMessage"), { QStringLiteral("Kernel update"), true }));

    // Both sent before the test logind answers the service's first read: it
    // takes them in order, then the read.
    const auto manager = [](const QString& member, const QVariantList& arguments) {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
            QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
            member);
        call.setArguments(arguments);
        return QDBusConnection::systemBus().asyncCall(call, 5000);
    };
    const qint64 soon = QDateTime::currentMSecsSinceEpoch() + 20000;
    QDBusPendingCall scheduled = manager(QStringLiteral("ScheduleShutdown"),
        { QStringLiteral("reboot"), QVariant::fromValue(quint64(soon) * 1000) });
    QDBusPendingCall cancelled = manager(QStringLiteral("CancelScheduledShutdown"), {});
    scheduled.waitForFinished();
    cancelled.waitForFinished();
    QVERIFY(!scheduled.isError() && !cancelled.isError());

    // A later shutdown, two hours off (no stage yet), is followed: the
    // answers before it have come by then.
    const qint64 later = (QDateTime::currentSecsSinceEpoch() + 7200) * 1000;
    QVERIFY(callManager(QStringLiteral("ScheduleShutdown"),
        { QStringLiteral("reboot"), QVariant::fromValue(quint64(later) * 1000) }));
    QVERIFY2(daemon.waitForLog(QStringLiteral("The machine's reboot at %1 is planned logoff")
                                   .arg(QDateTime::fromMSecsSinceEpoch(later, Qt::UTC).toString(Qt::ISODate)),
                 5000),
        qPrintable(daemon.log()));
    alice->command(QStringLiteral("info"));
    QVERIFY(alice->waitForFrames(2));
    QCOMPARE(noticesOf(*alice), QStringList());
    QCOMPARE(daemon.log().count(QLatin1String("is planned logoff")), 1);
    QVERIFY(callManager(QStringLiteral("CancelScheduledShutdown"), {}));
    QCOMPARE(daemon.stop(), 0);
}

void TestServiceScheduledShutdown::changeThatCannotBeRecorded_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QString>("warning");
    QTest::newRow("shutdown -c") << true
                                 << QStringLiteral("Planned logoff 1 cannot be cancelled and stands: ");
    QTest::newRow("another time") << false << QStringLiteral("cannot be followed: ");
}

// The schedule file cannot be written (its path is a folder now): logind's
// change cannot be recorded. The service says so and carries on serving,
// never ends on it.
void TestServiceScheduledShutdown::changeThatCannotBeRecorded()
{
    QFETCH(bool, cancel);
    QFETCH(QString, warning);
    if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"))
        QSKIP("needs the test desktop's private system bus (scripts/test-desktop.sh)");
    if (!runningAsRoot())
        QSKIP("needs root to write the service's state");
    TestConfig config;
    FakeLogindProcess logind({ QStringLiteral("--no-default-sessions") });
    QVERIFY(logind.ready());
    Daemon daemon(config);
    QVERIFY2(daemon.start(kStages), qPrintable(daemon.log()));
    const qint64 later = (QDateTime::currentSecsSinceEpoch() + 7200) * 1000;
    QVERIFY(callManager(QStringLiteral("ScheduleShutdown"),
        { QStringLiteral("reboot"), QVariant::fromValue(quint64(later) * 1000) }));
    QVERIFY2(daemon.waitForLog(QStringLiteral("is planned logoff"), 5000), qPrintable(daemon.log()));

    const QString file = config.stateDir() + QStringLiteral("/schedule.json");
    QVERIFY(QFile::remove(file));
    QVERIFY(QDir().mkpath(file + QStringLiteral("/in-the-way")));
    const qint64 mark = daemon.logMark();
    if (cancel)
        QVERIFY(callManager(QStringLiteral("CancelScheduledShutdown"), {}));
    else
        QVERIFY(callManager(QStringLiteral("ScheduleShutdown"),
            { QStringLiteral("reboot"), QVariant::fromValue(quint64(later + 3600 * 1000) * 1000) }));
    QVERIFY2(daemon.waitForLog(warning, 5000, mark), qPrintable(daemon.log()));
    QCOMPARE(runCtl({ QStringLiteral("sessions") }).status, 0);
    QVERIFY(QDir(file).removeRecursively());
    QVERIFY(callManager(QStringLiteral("CancelScheduledShutdown"), {}));
    QCOMPARE(daemon.stop(), 0);
}

QTEST_GUILESS_MAIN(TestServiceScheduledShutdown)
#include "tst_service_scheduled_shutdown.moc"
