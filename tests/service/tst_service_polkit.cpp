// Delegation through polkit: Debian's real polkitd on the test desktop's
// private system bus, in a mount namespace of its own where the rules and
// actions folders are the test's, and the real service with CONTROL_POLKIT.
#include "AuditRecords.h"
#include "Daemon.h"
#include "SessionClient.h"
#include "TestConfig.h"
#include "control/PolkitAuthority.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <optional>

using agent::linux_platform::PolkitAuthority;
using namespace service_test;

namespace {

// The helpdesk is nobody: it may see and send messages, and extend the
// sessions of the games group (the students) by at most 1800 s; nothing else
// (logoff falls to the actions' defaults, auth_admin_keep, which a request
// without interaction cannot meet).
const char* const kHelpdeskRules = R"js(
polkit.addRule(function(action, subject) {
    if (subject.user != "nobody")
        return polkit.Result.NOT_HANDLED;
    if (action.id == "org.velmora.agent.view" || action.id == "org.velmora.agent.message")
        return polkit.Result.YES;
    if (action.id == "org.velmora.agent.extend"
            && action.lookup("target_group").split(",").indexOf("games") >= 0
            && parseInt(action.lookup("seconds"), 10) <= 1800)
        return polkit.Result.YES;
    return polkit.Result.NOT_HANDLED;
});
)js";

// polkitd as root in a private mount namespace: the test's folders over the
// machine's rules and actions, so only the test's rules and the source
// tree's actions count. It then runs as its own user, which reaches the
// desktop's system bus.
class Polkitd
{
public:
    Polkitd()
    {
        for (const char* folder : { "rules", "vendor-rules", "actions" })
            QDir(m_dir.path()).mkpath(QLatin1String(folder));
        // polkitd reads them as its own user.
        QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) | QFileDevice::ExeOther);
        QFile::copy(QString::fromLocal8Bit(qgetenv("VELMORA_SOURCE_DIR"))
                + QStringLiteral("/data/polkit/org.velmora.agent.policy"),
            m_dir.filePath(QStringLiteral("actions/org.velmora.agent.policy")));
    }
    ~Polkitd() { stop(); }

    bool start(const char* rules)
    {
        QFile file(m_dir.filePath(QStringLiteral("rules/50-test.rules")));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(rules);
        file.close();
        const QString d = m_dir.path();
        const QString script = QStringLiteral(
            "mount --bind %1/rules /etc/polkit-1/rules.d && "
            "mount --bind %1/vendor-rules /usr/share/polkit-1/rules.d && "
            "mount --bind %1/actions /usr/share/polkit-1/actions && exec /usr/lib/polkit-1/polkitd")
                                   .arg(d);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(m_dir.filePath(QStringLiteral("polkitd.log")));
        m_process.start(QStringLiteral("unshare"),
            { QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
                QStringLiteral("sh"), QStringLiteral("-c"), script });
        if (!m_process.waitForStarted(5000))
            return false;
        // Up once it owns its name on the bus.
        for (int i = 0; i < 100 && m_process.state() == QProcess::Running; ++i) {
            if (log().contains(QLatin1String("Acquired the name org.freedesktop.PolicyKit1")))
                return true;
            QTest::qWait(50);
        }
        return false;
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_process.processId()), SIGCONT);
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    QString log() const
    {
        QFile file(m_dir.filePath(QStringLiteral("polkitd.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};

// polkitd with the helpdesk's rules, and the service asking it.
struct Delegation
{
    explicit Delegation(const QStringList& configLines = {})
        : config(QStringList { QStringLiteral("CONTROL_POLKIT = true") } + configLines)
        , daemon(config)
    {
        openToOtherUsers(config);
    }
    bool start() { return polkitd.start(kHelpdeskRules) && daemon.start(); }
    QString log() const { return polkitd.log() + daemon.log(); }

    Polkitd polkitd;
    TestConfig config;
    Daemon daemon;
};

QJsonObject jsonOf(const CtlResult& result)
{
    return QJsonDocument::fromJson(result.out.toUtf8()).object();
}

// The authorization records of the audit, oldest first.
QList<QJsonObject> decisions(const TestConfig& config)
{
    QList<QJsonObject> out;
    for (const QJsonObject& record : auditRecords(config))
        if (record.value(QLatin1String("event")) == QLatin1String("authorization"))
            out.append(record);
    return out;
}

const QStringList kNoGroups { QStringLiteral("--clear-groups") };

} // namespace

class TestServicePolkit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void messageButNotLogoff();
    void targetGroupAndSeconds_data();
    void targetGroupAndSeconds();
    void polkitdAbsent_data();
    void polkitdAbsent();
    void replacedProcessGetsNoDecision();
};

void TestServicePolkit::init()
{
    if (!runningAsRoot())
        QSKIP("needs root to start polkitd and to run the tool as nobody");
}

// A helpdesk with .message but not .logoff: the message goes through (never
// to root's session, polkit or not), the logoff is refused, both decisions
// are in the audit.
void TestServicePolkit::messageButNotLogoff()
{
    Delegation delegation;
    QVERIFY2(delegation.start(), qPrintable(delegation.log()));
    const TestConfig& config = delegation.config;
    Daemon& daemon = delegation.daemon;

    SessionClient root(daemon.ipcSocket(), config.dir() + QStringLiteral("/root.events"));
    SessionClient::Options asNobody;
    asNobody.asNobody = true;
    SessionClient nobody(daemon.ipcSocket(), config.dir() + QStringLiteral("/nobody.events"), asNobody);
    QVERIFY(root.waitReady() && nobody.waitReady());
    root.command(QStringLiteral("login root"));
    nobody.command(QStringLiteral("login nobody"));
    QVERIFY(daemon.waitForLog(QStringLiteral("Login of user root (uid 0)")));
    QVERIFY(daemon.waitForLog(QStringLiteral("Login of user nobody")));

    const CtlResult sent = ctlAsNobody(config, kNoGroups,
        { QStringLiteral("--json"), QStringLiteral("message"), QStringLiteral("--level"),
            QStringLiteral("warning"), QStringLiteral("hello from the helpdesk") });
    QVERIFY2(sent.status == 0, qPrintable(sent.out + sent.err + daemon.log()));
    QCOMPARE(jsonOf(sent), QJsonDocument::fromJson(R"({"reached": 1, "skipped": 1})").object());
    QVERIFY(nobody.waitForFrames(1));
    const QJsonObject message = nobody.frames().first();
    QCOMPARE(message.value(QLatin1String("kind")).toInt(), 0x02);
    QVERIFY2(QJsonDocument(message).toJson().contains("hello from the helpdesk"),
        QJsonDocument(message).toJson().constData());

    // Granted or not, root's sessions stay root's.
    const CtlResult toRoot = ctlAsNobody(config, kNoGroups,
        { QStringLiteral("message"), QStringLiteral("--user"), QStringLiteral("root"),
            QStringLiteral("hi") });
    QCOMPARE(toRoot.status, 1);
    QVERIFY2(toRoot.err.contains(QLatin1String("(uid 0) are for root only")), qPrintable(toRoot.err));

    const CtlResult logoff = ctlAsNobody(config, kNoGroups,
        { QStringLiteral("--json"), QStringLiteral("logoff"), QStringLiteral("--user"),
            QStringLiteral("nobody") });
    QCOMPARE(logoff.status, 1);
    QVERIFY2(jsonOf(logoff)
                 .value(QLatin1String("error"))
                 .toString()
                 .contains(QLatin1String(
                     "permission denied: polkit wants an authentication for org.velmora.agent.logoff")),
        qPrintable(logoff.out));
    QVERIFY(daemon.waitForLog(QStringLiteral("Refused a control request of uid 65534")));

    // Nothing but the message reached either session.
    root.command(QStringLiteral("info"));
    nobody.command(QStringLiteral("info"));
    QVERIFY(root.waitForFrames(1) && nobody.waitForFrames(2));
    QCOMPARE(root.frames().first().value(QLatin1String("kind")).toInt(), 0x05);
    QCOMPARE(nobody.frames().at(1).value(QLatin1String("kind")).toInt(), 0x05);

    const QList<QJsonObject> records = decisions(config);
    QCOMPARE(records.size(), 3);
    QCOMPARE(
        records.at(0).value(QLatin1String("action")).toString(), QStringLiteral("org.velmora.agent.message"));
    QCOMPARE(records.at(0).value(QLatin1String("granted")).toBool(), true);
    QCOMPARE(records.at(0).value(QLatin1String("level")).toString(), QStringLiteral("warning"));
    QCOMPARE(records.at(0).value(QLatin1String("caller_uid")).toInt(), 65534);
    QCOMPARE(
        records.at(2).value(QLatin1String("action")).toString(), QStringLiteral("org.velmora.agent.logoff"));
    QCOMPARE(records.at(2).value(QLatin1String("granted")).toBool(), false);
    QCOMPARE(records.at(2).value(QLatin1String("target_user")).toString(), QStringLiteral("nobody"));
    QCOMPARE(daemon.stop(), 0);
}

void TestServicePolkit::targetGroupAndSeconds_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("granted");
    QTest::addColumn<QString>("targetGroup"); // as the service told polkit
    // games is the only member of its group; man's groups do not hold games.
    QTest::newRow("students, at the bound")
        << QStringList { QStringLiteral("--user"), QStringLiteral("games"), QStringLiteral("1800") } << true
        << QStringLiteral("games");
    QTest::newRow("students, past the bound")
        << QStringList { QStringLiteral("--user"), QStringLiteral("games"), QStringLiteral("1801") } << false
        << QStringLiteral("games");
    QTest::newRow("another group") << QStringList { QStringLiteral("--user"), QStringLiteral("man"),
        QStringLiteral("600") } << false
                                   << QStringLiteral("man");
    QTest::newRow("everyone") << QStringList { QStringLiteral("600") } << false << QString();
}

// A rule that weighs target_group and seconds: "the helpdesk may extend the
// students by at most 1800 s".
void TestServicePolkit::targetGroupAndSeconds()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, granted);
    QFETCH(QString, targetGroup);
    Delegation delegation({ QStringLiteral("SESSION_MAX_TIME = 3600") });
    QVERIFY2(delegation.start(), qPrintable(delegation.log()));
    const TestConfig& config = delegation.config;
    Daemon& daemon = delegation.daemon;

    const CtlResult result = ctlAsNobody(
        config, kNoGroups, QStringList { QStringLiteral("--json"), QStringLiteral("extend") } + arguments);
    QCOMPARE(result.status, granted ? 0 : 1);
    if (!granted)
        QVERIFY2(jsonOf(result)
                     .value(QLatin1String("error"))
                     .toString()
                     .contains(QLatin1String("org.velmora.agent.extend")),
            qPrintable(result.out));
    const QList<QJsonObject> records = decisions(config);
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().value(QLatin1String("granted")).toBool(), granted);
    QCOMPARE(records.first().value(QLatin1String("target_group")).toString(), targetGroup);
    QCOMPARE(records.first().value(QLatin1String("seconds")).toString(), arguments.last());
    QCOMPARE(daemon.stop(), 0);
}

void TestServicePolkit::polkitdAbsent_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("reason");
    QTest::newRow("stopped") << int(SIGTERM) << QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown");
    QTest::newRow("not answering") << int(SIGSTOP) << QStringLiteral("no answer within 2 s");
}

// No polkitd, or one that does not answer: refused (fail closed), the
// caller told why, the refusal in the audit.
void TestServicePolkit::polkitdAbsent()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, reason);
    Delegation delegation;
    QVERIFY2(delegation.start(), qPrintable(delegation.log()));
    const TestConfig& config = delegation.config;
    Daemon& daemon = delegation.daemon;
    // Granted while polkitd answers.
    QCOMPARE(ctlAsNobody(config, kNoGroups, { QStringLiteral("sessions") }).status, 0);

    if (signalNumber == SIGSTOP)
        delegation.polkitd.signal(SIGSTOP);
    else
        delegation.polkitd.stop();
    const CtlResult result
        = ctlAsNobody(config, kNoGroups, { QStringLiteral("--json"), QStringLiteral("sessions") });
    QCOMPARE(result.status, 1);
    const QString error = jsonOf(result).value(QLatin1String("error")).toString();
    QVERIFY2(
        error.contains(QLatin1String("permission denied: polkit could not decide on org.velmora.agent.view"))
            && error.contains(reason),
        qPrintable(result.out));
    const QList<QJsonObject> records = decisions(config);
    QCOMPARE(records.size(), 2);
    QCOMPARE(records.last().value(QLatin1String("granted")).toBool(), false);
    QVERIFY(records.last().value(QLatin1String("reason")).toString().contains(reason));
    QCOMPARE(daemon.stop(), 0);
}

// polkitd decides for a process, not for a pid: a subject whose start time is
// not that of the pid's process now (the caller exited, its pid was taken)
// gets no decision, where the same pid with its true start time is granted.
void TestServicePolkit::replacedProcessGetsNoDecision()
{
    Polkitd polkitd;
    QVERIFY2(polkitd.start(kHelpdeskRules), qPrintable(polkitd.log()));
    QProcess helpdesk;
    helpdesk.start(QStringLiteral("setpriv"),
        { QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
            QStringLiteral("--clear-groups"), QStringLiteral("sleep"), QStringLiteral("60") });
    QVERIFY(helpdesk.waitForStarted());
    const pid_t pid = pid_t(helpdesk.processId());
    // setpriv execs sleep: the same process, as nobody once it has.
    QTRY_VERIFY(
        QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)).endsWith(QLatin1String("sleep")));
    const std::optional<quint64> start = PolkitAuthority::startTimeOf(pid);
    QVERIFY(start);

    PolkitAuthority authority;
    const auto ask = [&authority, pid](quint64 startTime) {
        std::optional<PolkitAuthority::Decision> decision;
        authority.check(QStringLiteral("org.velmora.agent.view"), { pid, 65534, startTime }, {},
            [&decision](const PolkitAuthority::Decision& d) { decision = d; });
        const bool answered = QTest::qWaitFor([&decision] { return decision.has_value(); }, 5000);
        return answered ? decision : std::nullopt;
    };
    const std::optional<PolkitAuthority::Decision> same = ask(*start);
    QVERIFY(same && same->granted());
    const std::optional<PolkitAuthority::Decision> replaced = ask(*start + 1);
    QVERIFY(replaced && !replaced->granted());
    QCOMPARE(replaced->result, PolkitAuthority::Decision::Result::Failed);
    QVERIFY2(replaced->reason.contains(QLatin1String("has been replaced")), qPrintable(replaced->reason));
    helpdesk.kill();
    helpdesk.waitForFinished();
}

QTEST_GUILESS_MAIN(TestServicePolkit)
#include "tst_service_polkit.moc"
