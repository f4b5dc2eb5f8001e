// The session policy of the real service as an admin meets it: what
// velmora-agentctl policy sets survives a restart and a kill -9 in the middle
// of a write, SIGHUP re-reads the configuration's sections and tells exactly
// the sessions whose policy changed, and --show names where each value comes
// from. Group membership is the account database's (daemon in group daemon,
// nobody in nogroup); the sessions are root peers announcing those users.
#include "SessionClient.h"
#include "TestConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <csignal>
#include <grp.h>
#include <memory>
#include <optional>
#include <unistd.h>

using namespace service_test;

namespace {

QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

QJsonObject payload(const SessionClient& client, int index)
{
    return client.frames().at(index).value(QLatin1String("payload")).toObject();
}

// A session announcing user that asked for its policy once.
std::unique_ptr<SessionClient> loggedIn(const Daemon& daemon, const TestConfig& config, const QString& user)
{
    auto client = std::make_unique<SessionClient>(
        daemon.ipcSocket(), config.dir() + QStringLiteral("/%1.events").arg(user));
    if (!client->waitReady())
        return nullptr;
    client->command(QStringLiteral("login ") + user);
    client->command(QStringLiteral("info"));
    if (!client->waitForFrames(1))
        return nullptr;
    return client;
}

void rewriteConfig(const TestConfig& config, const QStringList& extraLines)
{
    QFile file(config.path());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("IPC_SOCKET_DIR = " + config.socketDir().toUtf8()
        + "\nSTATE_DIR = " + config.stateDir().toUtf8() + "\nLOG_LEVEL = debug\n");
    for (const QString& line : extraLines)
        file.write(line.toUtf8() + '\n');
}

int occurrences(const QString& text, const QString& what)
{
    return text.count(what);
}

} // namespace

class TestServicePolicy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void keptAcrossRestart();
    void killedWhileWriting();
    void reloadTellsTheChangedOnly();
    void largeGroupApplies();
    void reloadWithoutTheFile_data();
    void reloadWithoutTheFile();
    void showNamesTheSource();
    void lockKeysSetAndShown();
};

void TestServicePolicy::keptAcrossRestart()
{
    TestConfig config({ QStringLiteral("SESSION_MAX_IDLE = 600") });
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    QVERIFY(daemon.log().contains(QLatin1String("No policy kept in")));
    QCOMPARE(runCtl({ QStringLiteral("policy"), QStringLiteral("--user"), QStringLiteral("alice"),
                        QStringLiteral("--idle"), QStringLiteral("120"), QStringLiteral("--max-session"),
                        QStringLiteral("3600") })
                 .status,
        0);
    QCOMPARE(
        runCtl({ QStringLiteral("policy"), QStringLiteral("--max-session"), QStringLiteral("7200") }).status,
        0);
    QCOMPARE(daemon.stop(SIGTERM), 0);

    // Started again, the service hands the kept policy to newly connecting agents.
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    QVERIFY2(!daemon.log().contains(QLatin1String("No policy kept"))
            && !daemon.log().contains(QLatin1String("Ignoring the kept policy")),
        qPrintable(daemon.log()));
    auto alice = loggedIn(daemon, config, QStringLiteral("alice"));
    auto bob = loggedIn(daemon, config, QStringLiteral("bob"));
    QVERIFY(alice && bob);
    QCOMPARE(payload(*alice, 0), json(R"({"idle": 120, "maxSession": 3600})"));
    QCOMPARE(payload(*bob, 0), json(R"({"idle": 600, "maxSession": 7200})"));

    // Cleared, alice falls back to everyone's policy, at once and after a restart.
    const CtlResult cleared = runCtl({ QStringLiteral("policy"), QStringLiteral("--user"),
        QStringLiteral("alice"), QStringLiteral("--clear") });
    QCOMPARE(cleared.status, 0);
    QCOMPARE(cleared.out, QStringLiteral("Reached 1 session\n"));
    QVERIFY(alice->waitForFrames(2));
    QCOMPARE(payload(*alice, 1), json(R"({"idle": 600, "maxSession": 7200})"));
    alice.reset();
    bob.reset();
    QCOMPARE(daemon.stop(SIGTERM), 0);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    alice = loggedIn(daemon, config, QStringLiteral("alice"));
    QVERIFY(alice);
    QCOMPARE(payload(*alice, 0), json(R"({"idle": 600, "maxSession": 7200})"));
    QCOMPARE(daemon.stop(), 0);
}

// The service killed (kill -9) while admins keep changing the policy: each
// start reads a whole policy, one of those written, and drops the temporary
// files such a death leaves behind.
void TestServicePolicy::killedWhileWriting()
{
    TestConfig config;
    Daemon daemon(config);
    const QString state = config.stateDir() + QStringLiteral("/policy.conf");
    // A write cut short by an earlier death, left beside the state file.
    QFile truncated(config.stateDir() + QStringLiteral("/.policy.conf.99999.1"));
    QVERIFY(truncated.open(QIODevice::WriteOnly));
    truncated.write("[user:alice]\nSESSION_MAX_ID");
    truncated.close();

    for (int round = 0; round < 4; ++round) {
        QVERIFY2(daemon.start(), qPrintable(daemon.log()));
        QVERIFY2(!daemon.log().contains(QLatin1String("Ignoring the kept policy")), qPrintable(daemon.log()));
        QCOMPARE(QDir(config.stateDir())
                     .entryList({ QStringLiteral(".policy.conf.*") }, QDir::Files | QDir::Hidden),
            QStringList());
        if (QFile::exists(state)) {
            QStringList warnings;
            const agent::PolicySections kept = agent::PolicySections::fromFile(state, &warnings);
            QVERIFY(warnings.isEmpty());
            // Values that were written, whichever write came last.
            const std::optional<int> idle = kept.users.value(QStringLiteral("alice")).idle;
            const std::optional<int> maxSession = kept.everyone.maxSession;
            QVERIFY(idle || maxSession);
            QVERIFY(!idle || (*idle > 100 && *idle <= 500));
            QVERIFY(!maxSession || (*maxSession > 1000 && *maxSession <= 1400));
            // alice's agent gets what the file holds.
            auto alice = loggedIn(daemon, config, QStringLiteral("alice"));
            QVERIFY(alice);
            QCOMPARE(payload(*alice, 0).value(QLatin1String("idle")).toInt(), idle.value_or(0));
            QCOMPARE(payload(*alice, 0).value(QLatin1String("maxSession")).toInt(), maxSession.value_or(0));
        }
        // Two admins' loops of changes; the service dies in their midst.
        QProcess writers;
        writers.start(QStringLiteral("bash"),
            { QStringLiteral("-c"),
                QStringLiteral(
                    "for i in $(seq 1 400); do \"$1\" policy --user alice --idle $((100 + i)) & "
                    "\"$1\" policy --max-session $((1000 + i)) || break; wait; done >/dev/null 2>&1"),
                QStringLiteral("writers"), binary(QStringLiteral("velmora-agentctl")) });
        QVERIFY(writers.waitForStarted());
        QTest::qWait(150 + 100 * round);
        QCOMPARE(daemon.stop(SIGKILL), -1);
        QVERIFY(writers.waitForFinished(60000));
    }
    QVERIFY(QFile::exists(state));
}

void TestServicePolicy::reloadTellsTheChangedOnly()
{
    const QStringList before { QStringLiteral("SESSION_MAX_IDLE = 600"), QStringLiteral("[group:daemon]"),
        QStringLiteral("SESSION_MAX_IDLE = 300"), QStringLiteral("[group:nogroup]"),
        QStringLiteral("SESSION_MAX_IDLE = 400") };
    TestConfig config(before);
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    auto inDaemon = loggedIn(daemon, config, QStringLiteral("daemon"));
    auto inNogroup = loggedIn(daemon, config, QStringLiteral("nobody"));
    auto root = loggedIn(daemon, config, QStringLiteral("root"));
    QVERIFY(inDaemon && inNogroup && root);
    QCOMPARE(payload(*inDaemon, 0), json(R"({"idle": 300})"));
    QCOMPARE(payload(*inNogroup, 0), json(R"({"idle": 400})"));
    QCOMPARE(payload(*root, 0), json(R"({"idle": 600})"));

    // The group daemon's limit changes; so does the port, which cannot.
    QStringList after = before;
    after[2] = QStringLiteral("SESSION_MAX_IDLE = 200");
    after.prepend(QStringLiteral("IPC_PORT = 43999"));
    rewriteConfig(config, after);
    ::kill(pid_t(daemon.pid()), SIGHUP);
    QVERIFY2(
        daemon.waitForLog(QStringLiteral("Session policies reloaded; 1 session(s) sent a changed policy")),
        qPrintable(daemon.log()));
    QVERIFY(inDaemon->waitForFrames(2));
    QCOMPARE(payload(*inDaemon, 1), json(R"({"idle": 200})"));
    // The others: their next frame is the answer to their own request.
    for (SessionClient* other : { inNogroup.get(), root.get() }) {
        other->command(QStringLiteral("info"));
        QVERIFY(other->waitForFrames(2));
        QCOMPARE(other->frames().size(), 2);
        QCOMPARE(payload(*other, 1), payload(*other, 0));
    }
    // Signalled again with the same file: nothing to send, one more warning.
    ::kill(pid_t(daemon.pid()), SIGHUP);
    QVERIFY(daemon.waitForLog(QStringLiteral("Session policies reloaded; 0 session(s)")));
    QCOMPARE(
        occurrences(daemon.log(), QStringLiteral("IPC_SOCKET_DIR and IPC_PORT change only with a restart")),
        2);
    // The service still serves its first port.
    QCOMPARE(runCtl({ QStringLiteral("sessions") }).status, 0);

    // A file that cannot be read leaves the policies as they were.
    rewriteConfig(config, { QStringLiteral("[group:daemon]"), QStringLiteral("SESSION_MAX_IDLE = soon") });
    ::kill(pid_t(daemon.pid()), SIGHUP);
    QVERIFY(daemon.waitForLog(QStringLiteral("Reload refused, the policies stay as they were")));
    QVERIFY(daemon.log().contains(QLatin1String("[group:daemon] SESSION_MAX_IDLE = \"soon\"")));
    inDaemon->command(QStringLiteral("info"));
    QVERIFY(inDaemon->waitForFrames(3));
    QCOMPARE(payload(*inDaemon, 2), json(R"({"idle": 200})"));
    QCOMPARE(daemon.stop(), 0);
}

// A group of the account database with 5,000 members (a 50 KB entry, past
// any fixed lookup buffer): its [group:NAME] section applies to a member,
// and as CONTROL_GROUP it owns the control socket. The entry is in a copy of
// /etc/group that the service sees in a mount namespace of its own: the
// machine's account database never changes, so tests running beside this
// one never see the group come and go (the other members need no accounts).
void TestServicePolicy::largeGroupApplies()
{
    if (!runningAsRoot())
        QSKIP("needs root for a mount namespace");
    const QString name = QStringLiteral("velmoratest%1").arg(::getpid());
    gid_t gid = 61000;
    while (::getgrgid(gid))
        ++gid;
    QStringList members { QStringLiteral("daemon") };
    for (int i = 1; i < 5000; ++i)
        members << QStringLiteral("velmoramember%1").arg(i, 4, 10, QLatin1Char('0'));
    const QByteArray entry
        = QStringLiteral("%1:x:%2:%3\n").arg(name).arg(gid).arg(members.join(QLatin1Char(','))).toUtf8();
    QVERIFY(entry.size() > 64 * 1024);
    TestConfig config({ QStringLiteral("CONTROL_GROUP = %1").arg(name),
        QStringLiteral("[group:%1]").arg(name), QStringLiteral("SESSION_MAX_IDLE = 300") });
    Daemon daemon(config);
    const QString groups = config.dir() + QStringLiteral("/group");
    {
        QFile machine(QStringLiteral("/etc/group"));
        QFile copy(groups);
        QVERIFY(machine.open(QIODevice::ReadOnly) && copy.open(QIODevice::WriteOnly));
        QVERIFY(copy.write(machine.readAll() + entry) > entry.size());
    }
    QVERIFY(QFile::setPermissions(
        groups, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    daemon.setLauncher({ QStringLiteral("unshare"), QStringLiteral("--mount"),
        QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
        QStringLiteral("-c"), QStringLiteral("mount --bind \"$0\" /etc/group && exec \"$@\""), groups });
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    auto member = loggedIn(daemon, config, QStringLiteral("daemon"));
    auto other = loggedIn(daemon, config, QStringLiteral("nobody"));
    QVERIFY(member && other);
    QCOMPARE(payload(*member, 0), json(R"({"idle": 300})"));
    QCOMPARE(payload(*other, 0), json(R"({})"));
    QFileInfo control(daemon.controlSocket());
    QCOMPARE(control.groupId(), uint(gid));
    QVERIFY2(!daemon.log().contains(name + QLatin1String(" is not a group")), qPrintable(daemon.log()));
    QVERIFY2(!daemon.log().contains(QLatin1String("are not known")), qPrintable(daemon.log()));
    QCOMPARE(daemon.stop(), 0);
}

// A reload that finds no configuration file keeps the running policies and
// says so once, whether the file was named by VELMORA_AGENT_CONFIG or is the
// default one (the daemon then runs in a mount namespace of its own where the
// test's folder stands at the default place).
void TestServicePolicy::reloadWithoutTheFile_data()
{
    QTest::addColumn<bool>("defaultPath");
    QTest::newRow("named by VELMORA_AGENT_CONFIG") << false;
    QTest::newRow("the default path") << true;
}

void TestServicePolicy::reloadWithoutTheFile()
{
    QFETCH(bool, defaultPath);
    TestConfig config({ QStringLiteral("[group:daemon]"), QStringLiteral("SESSION_MAX_IDLE = 300") });
    Daemon daemon(config);
    QString madeDefaultFolder;
    const auto removeMadeFolder = qScopeGuard([&] {
        if (!madeDefaultFolder.isEmpty())
            QDir().rmdir(madeDefaultFolder);
    });
    if (defaultPath) {
        if (!runningAsRoot())
            QSKIP("needs root for a mount namespace");
        const QByteArray named = qgetenv("VELMORA_AGENT_CONFIG");
        qunsetenv("VELMORA_AGENT_CONFIG");
        const QString defaultFolder = QFileInfo(agent::Config::configPath()).path();
        qputenv("VELMORA_AGENT_CONFIG", named);
        if (!QFileInfo::exists(defaultFolder)) {
            QVERIFY(QDir().mkpath(defaultFolder));
            madeDefaultFolder = defaultFolder;
        }
        daemon.setLauncher({ QStringLiteral("env"), QStringLiteral("-u"),
            QStringLiteral("VELMORA_AGENT_CONFIG"), QStringLiteral("unshare"), QStringLiteral("--mount"),
            QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
            QStringLiteral("-c"), QStringLiteral("mount --bind \"$0\" \"$1\" && shift && exec \"$@\""),
            config.dir(), defaultFolder });
    }
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    auto session = loggedIn(daemon, config, QStringLiteral("daemon"));
    QVERIFY(session);
    QCOMPARE(payload(*session, 0), json(R"({"idle": 300})"));

    QVERIFY(QFile::remove(config.path()));
    ::kill(pid_t(daemon.pid()), SIGHUP);
    QVERIFY2(daemon.waitForLog(QStringLiteral("Reload refused, the policies stay as they were")),
        qPrintable(daemon.log()));
    session->command(QStringLiteral("info"));
    QVERIFY(session->waitForFrames(2));
    QCOMPARE(payload(*session, 1), json(R"({"idle": 300})"));
    QCOMPARE(occurrences(daemon.log(), QStringLiteral("Reload refused")), 1);
    QVERIFY(!daemon.log().contains(QLatin1String("Session policies reloaded")));
    QCOMPARE(daemon.stop(), 0);
}

// The lock step's keys like the limits: a [group:] section's and one set
// with --lock for the user, each shown with where it comes from; without
// them the show has none (as before).
void TestServicePolicy::lockKeysSetAndShown()
{
    TestConfig config({ QStringLiteral("[group:daemon]"), QStringLiteral("SESSION_MAX_LOCKED = 28800") });
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    const auto show = [](const QString& user) {
        const CtlResult result = runCtl({ QStringLiteral("--json"), QStringLiteral("policy"),
            QStringLiteral("--show"), QStringLiteral("--user"), user });
        return result.status == 0 ? QJsonDocument::fromJson(result.out.toUtf8()).object() : QJsonObject();
    };
    QVERIFY(!show(QStringLiteral("root")).contains(QLatin1String("lock")));
    QCOMPARE(runCtl({ QStringLiteral("policy"), QStringLiteral("--user"), QStringLiteral("daemon"),
                        QStringLiteral("--lock"), QStringLiteral("15m") })
                 .status,
        0);
    const QJsonObject shown = show(QStringLiteral("daemon"));
    QCOMPARE(shown.value(QLatin1String("lock")).toObject(),
        json(R"({"seconds": 900, "source": "user", "origin": "set at run time"})"));
    QCOMPARE(shown.value(QLatin1String("max_locked")).toObject(),
        json(R"({"seconds": 28800, "source": "group:daemon", "origin": "file"})"));
    const CtlResult text = runCtl({ QStringLiteral("policy"), QStringLiteral("--show"),
        QStringLiteral("--user"), QStringLiteral("daemon") });
    QVERIFY2(text.out.contains(QLatin1String("lock after idle")), qPrintable(text.out));
    QCOMPARE(daemon.stop(), 0);
}

void TestServicePolicy::showNamesTheSource()
{
    TestConfig config({ QStringLiteral("SESSION_MAX_IDLE = 600"), QStringLiteral("[group:daemon]"),
        QStringLiteral("SESSION_MAX_TIME = 3600"), QStringLiteral("[user:daemon]"),
        QStringLiteral("SESSION_MAX_IDLE = 0") });
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    const auto show = [](const QStringList& extra) {
        const CtlResult result = runCtl(
            QStringList { QStringLiteral("--json"), QStringLiteral("policy"), QStringLiteral("--show") }
            + extra);
        return result.status == 0 ? QJsonDocument::fromJson(result.out.toUtf8()).object() : QJsonObject();
    };
    QCOMPARE(show({ QStringLiteral("--user"), QStringLiteral("daemon") }), json(R"({"user": "daemon",
                 "idle": {"seconds": 0, "source": "user", "origin": "file"},
                 "max_session": {"seconds": 3600, "source": "group:daemon", "origin": "file"}})"));
    QCOMPARE(runCtl({ QStringLiteral("policy"), QStringLiteral("--idle"), QStringLiteral("900") }).status, 0);
    QCOMPARE(show({}), json(R"({"user": null,
                 "idle": {"seconds": 900, "source": "everyone", "origin": "set at run time"},
                 "max_session": {"seconds": 0, "source": "everyone", "origin": "default"}})"));

    const CtlResult text = runCtl({ QStringLiteral("policy"), QStringLiteral("--show"),
        QStringLiteral("--user"), QStringLiteral("daemon") });
    QCOMPARE(text.status, 0);
    QCOMPARE(text.out,
        QStringLiteral("policy of user daemon\n"
                       "idle limit: none (user, file)\n"
                       "maximum session: 3600 s (group:daemon, file)\n"));
    QCOMPARE(daemon.stop(), 0);
}

QTEST_GUILESS_MAIN(TestServicePolicy)
#include "tst_service_policy.moc"
