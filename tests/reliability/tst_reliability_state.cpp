// The service's state files under faults, from outside: a STATE_DIR that
// fills up while a plan runs and a kill right after a step went out, state
// files cut short, temporaries left by a kill in the middle of a write, a
// state folder others may write and a metrics folder swapped for a link.
// Figures are printed with "figure:" for the reliability notes.
#include "AuditRecords.h"
#include "Daemon.h"
#include "ReliabilityHelpers.h"
#include "SessionClient.h"
#include "TestConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace reliability;
using service_test::CtlResult;
using service_test::Daemon;
using service_test::runCtl;
using service_test::SessionClient;

namespace {

constexpr int MSG_MESSAGE = 0x02;

std::unique_ptr<SessionClient> loggedIn(const Daemon& daemon, const TestConfig& config, const QString& user)
{
    auto client = std::make_unique<SessionClient>(
        daemon.ipcSocket(), config.dir() + QLatin1Char('/') + user + QStringLiteral(".events"));
    if (!client->waitReady())
        return nullptr;
    client->command(QStringLiteral("login ") + user);
    if (!daemon.waitForLog(QStringLiteral("Login of user ") + user))
        return nullptr;
    return client;
}

int messagesTo(const SessionClient& client)
{
    int count = 0;
    for (const QJsonObject& frame : client.frames())
        count += frame.value(QLatin1String("kind")).toInt() == MSG_MESSAGE;
    return count;
}

bool ok(const QStringList& arguments)
{
    const CtlResult result = runCtl(arguments);
    if (result.status != 0)
        qWarning("%s: %s", qPrintable(arguments.join(QLatin1Char(' '))), qPrintable(result.err));
    return result.status == 0;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

} // namespace

class TestReliabilityState : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fullStateDirRepeatsNoStep();
    void unreadableStateFileKeptAside_data();
    void unreadableStateFileKeptAside();
    void staleTemporariesRemoved();
    void plantedPlanInAnOpenStateDir();
    void metricsFolderSwappedForALink();
};

// STATE_DIR fills up while a plan runs; the service is killed right after
// its warning went out, and again right after its logoff: a restart repeats
// neither (each step was recorded before it went out, over the old file's
// own bytes when no new file can be had).
void TestReliabilityState::fullStateDirRepeatsNoStep()
{
    if (!service_test::runningAsRoot())
        QSKIP("needs root for a mount namespace");
    TestConfig config;
    SmallStateDir state(config.stateDir(), QStringLiteral("256k"));
    QVERIFY(state.ready());
    Daemon daemon(config);
    daemon.setLauncher(state.launcher());
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    auto alice = loggedIn(daemon, config, QStringLiteral("alice"));
    QVERIFY(alice);
    QVERIFY(ok({ QStringLiteral("logoff"), QStringLiteral("--user"), QStringLiteral("alice"),
        QStringLiteral("--in"), QStringLiteral("5s"), QStringLiteral("--warn"), QStringLiteral("3s") }));
    const qint64 filled = state.fill();
    qInfo("figure: STATE_DIR filled with %lld bytes", filled);
    QVERIFY(filled > 0);
    QVERIFY2(
        killAtMark(daemon, QStringLiteral("Planned logoff 1: warning 1 of 1")), qPrintable(daemon.log()));
    QCOMPARE(messagesTo(*alice), 1);

    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    QCOMPARE(runCtl({ QStringLiteral("schedule") }).out.section(QStringLiteral("stages left: "), 1),
        QStringLiteral("none\n"));
    const int from = int(daemon.log().size());
    QVERIFY2(killAtMark(daemon, QStringLiteral("Planned logoff 1 for user alice: sending a logoff"), from),
        qPrintable(daemon.log()));
    QVERIFY2(!daemon.log().contains(QLatin1String("Planned logoff 1: warning")), qPrintable(daemon.log()));

    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    const CtlResult listing = runCtl({ QStringLiteral("schedule") });
    QCOMPARE(listing.status, 0);
    QCOMPARE(listing.out, QString());
    state.drain();
    QCOMPARE(daemon.stop(), 0);
}

// A state file cut short (a torn copy, a lost tail) is kept aside under a
// name of its own, named in one warning line; what of it can be read is
// kept, never a value read half ("SESSION_MAX_TIME = 18" of 18000), and
// the admin's tool says so; the next change keeps what was read.
void TestReliabilityState::unreadableStateFileKeptAside_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("cutBefore"); // the file is cut at the last match
    QTest::addColumn<QStringList>("show"); // the tool's command that lists it
    QTest::addColumn<QString>("kept"); // in the listing after the restart
    QTest::addColumn<QString>("lost");

    QTest::newRow("schedule") << QStringLiteral("schedule.json") << QByteArray("\"warnings_given\"")
                              << QStringList { QStringLiteral("schedule") } << QStringLiteral("user bob")
                              << QStringLiteral("user carol");
    QTest::newRow("policy cut in a number")
        << QStringLiteral("policy.conf") << QByteArray("000\n# end")
        << QStringList { QStringLiteral("policy"), QStringLiteral("--show"), QStringLiteral("--user"),
               QStringLiteral("carol") }
        << QStringLiteral("idle limit: 600 s (user, set at run time)")
        << QStringLiteral("maximum session: 18 s");
    QTest::newRow("messages") << QStringLiteral("messages.json") << QByteArray("\"id\"")
                              << QStringList { QStringLiteral("messages") } << QStringLiteral("to bob")
                              << QStringLiteral("to carol");
}

void TestReliabilityState::unreadableStateFileKeptAside()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, cutBefore);
    QFETCH(QStringList, show);
    QFETCH(QString, kept);
    QFETCH(QString, lost);
    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    for (const QString& user : { QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol") }) {
        QVERIFY(ok({ QStringLiteral("logoff"), QStringLiteral("--user"), user, QStringLiteral("--in"),
            QStringLiteral("2h") }));
        QVERIFY(ok({ QStringLiteral("policy"), QStringLiteral("--user"), user, QStringLiteral("--idle"),
            QStringLiteral("600"), QStringLiteral("--max-session"), QStringLiteral("18000") }));
        QVERIFY(ok({ QStringLiteral("message"), QStringLiteral("--user"), user, QStringLiteral("--keep"),
            QStringLiteral("2h"), QStringLiteral("Maintenance tonight") }));
    }
    QCOMPARE(daemon.stop(), 0);
    const QString path = QDir(config.stateDir()).filePath(file);
    const QByteArray whole = readAll(path);
    const QByteArray cut = whole.left(whole.lastIndexOf(cutBefore));
    QVERIFY(!cut.isEmpty() && cut.size() < whole.size());
    QVERIFY(truncateFile(path, cut.size()));

    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    const QStringList aside = QDir(config.stateDir()).entryList({ file + QStringLiteral(".unreadable-*") });
    QCOMPARE(aside.size(), 1);
    QCOMPARE(readAll(QDir(config.stateDir()).filePath(aside.first())), cut);
    QCOMPARE(daemon.log().count(QStringLiteral("could not be read")), 1);
    QVERIFY2(daemon.log().contains(aside.first()), qPrintable(daemon.log()));
    const CtlResult listed = runCtl(show);
    QCOMPARE(listed.status, 0);
    QVERIFY2(listed.err.contains(QLatin1String("could not be read")) && listed.err.contains(aside.first()),
        qPrintable(listed.err));
    QVERIFY2(listed.out.contains(kept) && !listed.out.contains(lost), qPrintable(listed.out));

    // The next change is added to what was read, and a restart reads it whole.
    QVERIFY(ok({ QStringLiteral("logoff"), QStringLiteral("--user"), QStringLiteral("dave"),
        QStringLiteral("--in"), QStringLiteral("2h") }));
    QVERIFY(ok({ QStringLiteral("policy"), QStringLiteral("--user"), QStringLiteral("dave"),
        QStringLiteral("--idle"), QStringLiteral("700") }));
    QVERIFY(ok({ QStringLiteral("message"), QStringLiteral("--user"), QStringLiteral("dave"),
        QStringLiteral("--keep"), QStringLiteral("2h"), QStringLiteral("Later") }));
    QCOMPARE(daemon.stop(), 0);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    QVERIFY2(!daemon.log().contains(QLatin1String("could not be read")), qPrintable(daemon.log()));
    const CtlResult again = runCtl(show);
    QVERIFY2(again.out.contains(kept) && again.err.isEmpty(), qPrintable(again.out + again.err));
    QCOMPARE(daemon.stop(), 0);
}

// A kill in the middle of a write leaves its temporary; each state file's
// are removed at the next start, and nothing else that merely looks alike.
void TestReliabilityState::staleTemporariesRemoved()
{
    QTemporaryDir exporter;
    TestConfig config(
        { QStringLiteral("METRICS_FILE = %1").arg(exporter.filePath(QStringLiteral("agent.prom"))) });
    QVERIFY(QDir().mkpath(config.stateDir()));
    const QStringList stale { QDir(config.stateDir()).filePath(QStringLiteral(".messages.json.4242.7")),
        QDir(config.stateDir()).filePath(QStringLiteral(".schedule.json.4242.1")),
        QDir(config.stateDir()).filePath(QStringLiteral(".policy.conf.17.3")),
        exporter.filePath(QStringLiteral(".agent.prom.4242.9")) };
    const QString lookAlike = QDir(config.stateDir()).filePath(QStringLiteral(".messages.json.backup"));
    for (const QString& path : stale + QStringList { lookAlike })
        QVERIFY(writeAll(path, QByteArray(600 * 1024, '{')));
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    // The metrics file is first written just after the sockets listen.
    for (const QString& path : stale)
        QTRY_VERIFY2(!QFile::exists(path), qPrintable(path));
    QVERIFY(QFile::exists(lookAlike));
    QCOMPARE(daemon.stop(), 0);
}

// A state folder that others may write could hold a plan put there in
// root's name: the service reads nothing from it, and writes nothing there.
void TestReliabilityState::plantedPlanInAnOpenStateDir()
{
    TestConfig config;
    QVERIFY(QDir().mkpath(config.stateDir()));
    const QByteArray planted = R"({"last_id": 1, "plans": [{"id": "1", "at": "2020-01-01T00:00:00Z",
        "user": "root", "warnings": [], "message": "", "no_new_logins": false, "caller_uid": 0,
        "caller": "root", "warnings_given": 0}]})";
    QVERIFY(writeAll(QDir(config.stateDir()).filePath(QStringLiteral("schedule.json")), planted));
    QVERIFY(::chmod(QFile::encodeName(config.stateDir()).constData(), 0770) == 0);
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    auto root = loggedIn(daemon, config, QStringLiteral("root"));
    QVERIFY(root);
    QVERIFY2(daemon.waitForLog(QStringLiteral("Planned logoffs not read, none is carried out")),
        qPrintable(daemon.log()));
    QCOMPARE(runCtl({ QStringLiteral("schedule") }).out, QString());
    const CtlResult plan = runCtl({ QStringLiteral("logoff"), QStringLiteral("--in"), QStringLiteral("1h") });
    QCOMPARE(plan.status, 1);
    QVERIFY2(plan.err.contains(QLatin1String("writable by it alone")), qPrintable(plan.err));
    QCOMPARE(readAll(QDir(config.stateDir()).filePath(QStringLiteral("schedule.json"))), planted);
    QVERIFY(::chmod(QFile::encodeName(config.stateDir()).constData(), 0700) == 0);
    QCOMPARE(daemon.stop(), 0);
}

// The exporter's account owns the folder above METRICS_FILE's and swaps
// that folder for a link to one holding a root file of the same name: the
// service goes on writing into the folder it opened, never through the
// link, and at the next start refuses the link.
void TestReliabilityState::metricsFolderSwappedForALink()
{
    QTemporaryDir top;
    const QString textfile = top.filePath(QStringLiteral("node-exporter"));
    const QString elsewhere = top.filePath(QStringLiteral("etc"));
    QVERIFY(QDir().mkpath(textfile) && QDir().mkpath(elsewhere));
    const QString victim = elsewhere + QStringLiteral("/agent.prom");
    QVERIFY(writeAll(victim, "root's own file\n"));
    TestConfig config({ QStringLiteral("METRICS_FILE = %1/agent.prom").arg(textfile) });
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    QTRY_VERIFY(QFile::exists(textfile + QStringLiteral("/agent.prom")));

    QVERIFY(QDir().rename(textfile, top.filePath(QStringLiteral("moved"))));
    QVERIFY(QFile::link(elsewhere, textfile));
    // Changes ask for a write soon: a policy change is one.
    QVERIFY(ok({ QStringLiteral("policy"), QStringLiteral("--idle"), QStringLiteral("600") }));
    const QString moved = top.filePath(QStringLiteral("moved/agent.prom"));
    QVERIFY(QFile::remove(moved));
    QVERIFY(ok({ QStringLiteral("policy"), QStringLiteral("--idle"), QStringLiteral("700") }));
    QTRY_VERIFY(readAll(moved).contains("velmora_agent_sessions"));
    QCOMPARE(readAll(victim), QByteArray("root's own file\n"));
    QCOMPARE(daemon.stop(), 0);

    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    QVERIFY2(daemon.waitForLog(QStringLiteral("not a folder (a link?)")), qPrintable(daemon.log()));
    QCOMPARE(readAll(victim), QByteArray("root's own file\n"));
    QCOMPARE(daemon.stop(), 0);
}

QTEST_GUILESS_MAIN(TestReliabilityState)
#include "tst_reliability_state.moc"
