// A group as the target of an admin's command: the sessions of its members
// (the account database's groups: daemon in group daemon, nobody in nogroup,
// root in root), resolved when the command runs; an unknown group refused
// with nothing sent; a member of CONTROL_GROUP never reaches uid 0 through a
// group either. The sessions are root peers announcing those users.
#include "SessionClient.h"
#include "TestConfig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <memory>

using namespace service_test;

namespace {

// tag names the client's events file: two clients of one user must not
// share (and truncate) one.
std::unique_ptr<SessionClient> loggedIn(
    const Daemon& daemon, const TestConfig& config, const QString& user, const QString& tag = {})
{
    auto client = std::make_unique<SessionClient>(
        daemon.ipcSocket(), config.dir() + QStringLiteral("/%1.events").arg(tag.isEmpty() ? user : tag));
    if (!client->waitReady())
        return nullptr;
    client->command(QStringLiteral("login ") + user);
    client->command(QStringLiteral("info"));
    if (!client->waitForFrames(1))
        return nullptr;
    return client;
}

// The messages a session was shown, in order.
QStringList messagesOf(const SessionClient& client)
{
    QStringList texts;
    for (const QJsonObject& frame : client.frames()) {
        if (frame.value(QLatin1String("kind")).toInt() == 0x02)
            texts.append(
                frame.value(QLatin1String("payload")).toObject().value(QLatin1String("message")).toString());
    }
    return texts;
}

} // namespace

class TestServiceGroupTargets : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void membersAreReached();
    void groupPolicyIsKept();
    void plannedLogoffOfAGroup();
    void keptMessageOfAGroup();
    void membersPlanEndsNoSessionOfRoot();
};

void TestServiceGroupTargets::membersAreReached()
{
    if (!runningAsRoot())
        QSKIP("needs root to announce other users and to run the tool as nobody");
    TestConfig config({ QStringLiteral("CONTROL_GROUP = daemon") });
    openToOtherUsers(config);
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    const auto inDaemon = loggedIn(daemon, config, QStringLiteral("daemon"));
    const auto inNogroup = loggedIn(daemon, config, QStringLiteral("nobody"));
    const auto root = loggedIn(daemon, config, QStringLiteral("root"));
    QVERIFY(inDaemon && inNogroup && root);

    CtlResult result = runCtl({ QStringLiteral("message"), QStringLiteral("--group"),
        QStringLiteral("daemon"), QStringLiteral("to the helpdesk") });
    QCOMPARE(result.status, 0);
    QCOMPARE(result.out, QStringLiteral("Reached 1 session\n"));
    result = runCtl({ QStringLiteral("--json"), QStringLiteral("message"), QStringLiteral("--group"),
        QStringLiteral("nogroup"), QStringLiteral("to nobody's group") });
    QCOMPARE(
        QJsonDocument::fromJson(result.out.toUtf8()).object().value(QLatin1String("reached")).toInt(), 1);

    // Unknown: refused, nothing sent, nothing planned.
    for (const QStringList& arguments : { QStringList { QStringLiteral("logoff") },
             QStringList { QStringLiteral("message"), QStringLiteral("lost") } }) {
        result = runCtl(
            arguments + QStringList { QStringLiteral("--group"), QStringLiteral("no-such-group-39") });
        QCOMPARE(result.status, 1);
        QVERIFY2(
            result.err.contains(QLatin1String("no such group: no-such-group-39")), qPrintable(result.err));
    }
    // A member of CONTROL_GROUP reaches no session of uid 0 through a group.
    result = ctlAsNobody(config, { QStringLiteral("--groups=daemon") },
        { QStringLiteral("--json"), QStringLiteral("message"), QStringLiteral("--group"),
            QStringLiteral("root"), QStringLiteral("to root's group") });
    QVERIFY2(result.status == 0, qPrintable(result.err));
    const QJsonObject sent = QJsonDocument::fromJson(result.out.toUtf8()).object();
    QCOMPARE(sent.value(QLatin1String("reached")).toInt(-1), 0);
    QCOMPARE(sent.value(QLatin1String("skipped")).toInt(-1), 1);
    // Both at once is a usage error.
    QCOMPARE(runCtl({ QStringLiteral("message"), QStringLiteral("--user"), QStringLiteral("daemon"),
                        QStringLiteral("--group"), QStringLiteral("daemon"), QStringLiteral("x") })
                 .status,
        2);

    // Sync: each session's answer to a request after the commands.
    for (SessionClient* client : { inDaemon.get(), inNogroup.get(), root.get() })
        client->command(QStringLiteral("info"));
    QVERIFY(inDaemon->waitForFrames(3) && inNogroup->waitForFrames(3) && root->waitForFrames(2));
    QCOMPARE(messagesOf(*inDaemon), QStringList { QStringLiteral("to the helpdesk") });
    QCOMPARE(messagesOf(*inNogroup), QStringList { QStringLiteral("to nobody's group") });
    QCOMPARE(messagesOf(*root), QStringList());
    QCOMPARE(daemon.stop(), 0);
}

// policy --group sets the [group:NAME] policy at run time: its members'
// sessions hear it, it stands before the configuration's section of that
// group, it survives a restart, --clear forgets it; a member of
// CONTROL_GROUP may not set a group root belongs to.
void TestServiceGroupTargets::groupPolicyIsKept()
{
    if (!runningAsRoot())
        QSKIP("needs root to announce other users and to run the tool as nobody");
    TestConfig config({ QStringLiteral("CONTROL_GROUP = daemon"), QStringLiteral("[group:nogroup]"),
        QStringLiteral("SESSION_MAX_IDLE = 900") });
    openToOtherUsers(config);
    auto daemon = std::make_unique<Daemon>(config);
    QVERIFY2(daemon->start(), qPrintable(daemon->log()));
    const auto inDaemon = loggedIn(*daemon, config, QStringLiteral("daemon"));
    const auto inNogroup = loggedIn(*daemon, config, QStringLiteral("nobody"));
    QVERIFY(inDaemon && inNogroup);

    CtlResult result = runCtl({ QStringLiteral("policy"), QStringLiteral("--group"),
        QStringLiteral("nogroup"), QStringLiteral("--idle"), QStringLiteral("5m") });
    QVERIFY2(result.status == 0, qPrintable(result.err));
    QCOMPARE(result.out, QStringLiteral("Reached 1 session\n"));
    QVERIFY(inNogroup->waitForFrames(2));
    QCOMPARE(inNogroup->frames()
                 .at(1)
                 .value(QLatin1String("payload"))
                 .toObject()
                 .value(QLatin1String("idle"))
                 .toInt(),
        300);
    const auto shown = [] {
        return QJsonDocument::fromJson(
            runCtl({ QStringLiteral("--json"), QStringLiteral("policy"), QStringLiteral("--show"),
                       QStringLiteral("--user"), QStringLiteral("nobody") })
                .out.toUtf8())
            .object()
            .value(QLatin1String("idle"))
            .toObject();
    };
    QCOMPARE(shown().value(QLatin1String("seconds")).toInt(), 300);
    QCOMPARE(shown().value(QLatin1String("source")).toString(), QStringLiteral("group:nogroup"));
    QCOMPARE(shown().value(QLatin1String("origin")).toString(), QStringLiteral("set at run time"));
    // Root is in group root: not for a member of CONTROL_GROUP to set.
    result = ctlAsNobody(config, { QStringLiteral("--groups=daemon") },
        { QStringLiteral("policy"), QStringLiteral("--group"), QStringLiteral("root"),
            QStringLiteral("--idle"), QStringLiteral("5") });
    QCOMPARE(result.status, 1);
    QVERIFY2(result.err.contains(QLatin1String("whose policy is for root only")), qPrintable(result.err));

    // Kept across a restart, then forgotten: the file's section holds again.
    QCOMPARE(daemon->stop(), 0);
    daemon = std::make_unique<Daemon>(config);
    QVERIFY2(daemon->start(), qPrintable(daemon->log()));
    QCOMPARE(shown().value(QLatin1String("seconds")).toInt(), 300);
    QCOMPARE(runCtl({ QStringLiteral("policy"), QStringLiteral("--group"), QStringLiteral("nogroup"),
                        QStringLiteral("--clear") })
                 .status,
        0);
    QCOMPARE(shown().value(QLatin1String("seconds")).toInt(), 900);
    QCOMPARE(shown().value(QLatin1String("origin")).toString(), QStringLiteral("file"));
    QCOMPARE(daemon->stop(), 0);
}

// A planned logoff of a group warns and logs off its members' sessions only,
// resolved at each step: listed by schedule as the group's, a session
// announcing a member between the stages is reached too.
void TestServiceGroupTargets::plannedLogoffOfAGroup()
{
    if (!runningAsRoot())
        QSKIP("needs root to announce other users");
    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    const auto inDaemon = loggedIn(daemon, config, QStringLiteral("daemon"));
    const auto inNogroup = loggedIn(daemon, config, QStringLiteral("nobody"));
    QVERIFY(inDaemon && inNogroup);
    const CtlResult planned
        = runCtl({ QStringLiteral("logoff"), QStringLiteral("--group"), QStringLiteral("daemon"),
            QStringLiteral("--in"), QStringLiteral("6s"), QStringLiteral("--warn"), QStringLiteral("4s") });
    QVERIFY2(planned.status == 0, qPrintable(planned.err));
    QVERIFY2(planned.out.contains(QLatin1String(" group daemon stages left: 4s")), qPrintable(planned.out));
    QVERIFY2(daemon.waitForLog(QStringLiteral("warning 1 of 1"), 10000), qPrintable(daemon.log()));
    const auto late = loggedIn(daemon, config, QStringLiteral("daemon"), QStringLiteral("daemon-late"));
    QVERIFY(late);
    QVERIFY2(daemon.waitForLog(QStringLiteral("for group daemon: sending a logoff to 2 session(s)"), 10000),
        qPrintable(daemon.log()));
    const auto kinds = [](const SessionClient& client) {
        QList<int> out;
        for (const QJsonObject& frame : client.frames())
            out.append(frame.value(QLatin1String("kind")).toInt());
        return out;
    };
    // Each member's session: one warning (the late one's: the one in force), then the logoff.
    for (const SessionClient* member : { inDaemon.get(), late.get() }) {
        QTRY_COMPARE(kinds(*member).constLast(), 0x03);
        QCOMPARE(kinds(*member).count(0x02), 1);
        QCOMPARE(kinds(*member).count(0x03), 1);
    }
    inNogroup->command(QStringLiteral("info"));
    QVERIFY(inNogroup->waitForFrames(2));
    QVERIFY(!kinds(*inNogroup).contains(0x02) && !kinds(*inNogroup).contains(0x03));
    QCOMPARE(daemon.stop(), 0);
}

// A kept message for a group reaches the sessions of whoever is a member
// when the session starts, also after a restart; never a non-member's, and,
// from a member of CONTROL_GROUP, never root's (root is in group root).
// messages lists each as the group's.
void TestServiceGroupTargets::keptMessageOfAGroup()
{
    if (!runningAsRoot())
        QSKIP("needs root to announce other users and to run the tool as nobody");
    TestConfig config({ QStringLiteral("CONTROL_GROUP = daemon") });
    openToOtherUsers(config);
    auto daemon = std::make_unique<Daemon>(config);
    QVERIFY2(daemon->start(), qPrintable(daemon->log()));
    const auto keep = [](const QString& group, const QString& text) {
        return QStringList { QStringLiteral("message"), QStringLiteral("--group"), group,
            QStringLiteral("--keep"), QStringLiteral("10m"), text };
    };
    CtlResult result = runCtl(keep(QStringLiteral("daemon"), QStringLiteral("kept for the helpdesk")));
    QVERIFY2(result.status == 0, qPrintable(result.err));
    QCOMPARE(result.out, QStringLiteral("Reached 0 sessions\n"));
    result = ctlAsNobody(config, { QStringLiteral("--groups=daemon") },
        keep(QStringLiteral("root"), QStringLiteral("not for root")));
    QVERIFY2(result.status == 0, qPrintable(result.err));
    QCOMPARE(runCtl(keep(QStringLiteral("nogroup"), QStringLiteral("kept for nogroup"))).status, 0);

    const auto inDaemon = loggedIn(*daemon, config, QStringLiteral("daemon"));
    const auto root = loggedIn(*daemon, config, QStringLiteral("root"));
    QVERIFY(inDaemon && root);
    QTRY_COMPARE(messagesOf(*inDaemon), QStringList { QStringLiteral("kept for the helpdesk") });
    QVERIFY2(daemon->waitForLog(QStringLiteral("Kept message 1 delivered to user daemon")),
        qPrintable(daemon->log()));
    root->command(QStringLiteral("info"));
    QVERIFY(root->waitForFrames(2));
    QCOMPARE(messagesOf(*root), QStringList());

    // Listed as the group's, in text and in JSON.
    result = runCtl({ QStringLiteral("messages") });
    QVERIFY2(result.out.contains(QLatin1String(" to group daemon level info kept until ")),
        qPrintable(result.out));
    const QJsonArray listed = QJsonDocument::fromJson(
        runCtl({ QStringLiteral("--json"), QStringLiteral("messages") }).out.toUtf8())
                                  .array();
    QCOMPARE(listed.size(), 3);
    QCOMPARE(listed.at(1).toObject().value(QLatin1String("group")).toString(), QStringLiteral("root"));
    QVERIFY(listed.at(1).toObject().value(QLatin1String("user")).isNull());

    // Kept across a restart: nobody, in nogroup, logs in only now.
    QCOMPARE(daemon->stop(), 0);
    daemon = std::make_unique<Daemon>(config);
    QVERIFY2(daemon->start(), qPrintable(daemon->log()));
    const auto inNogroup = loggedIn(*daemon, config, QStringLiteral("nobody"));
    QVERIFY(inNogroup);
    QTRY_COMPARE(messagesOf(*inNogroup), QStringList { QStringLiteral("kept for nogroup") });
    QCOMPARE(daemon->stop(), 0);
}

// A plan of a member of CONTROL_GROUP, for everyone or for group root,
// never logs off a session of uid 0: sessions lists no forced end for one
// either, while the same plan is the end of nobody's session.
void TestServiceGroupTargets::membersPlanEndsNoSessionOfRoot()
{
    if (!runningAsRoot())
        QSKIP("needs root to announce other users and to run the tool as nobody");
    TestConfig config({ QStringLiteral("CONTROL_GROUP = daemon") });
    openToOtherUsers(config);
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    // The uid of the connection decides too: nobody's own, and root's.
    SessionClient::Options asNobody;
    asNobody.asNobody = true;
    SessionClient nobody(daemon.ipcSocket(), config.dir() + QStringLiteral("/nobody.events"), asNobody);
    QVERIFY(nobody.waitReady());
    nobody.command(QStringLiteral("login nobody"));
    nobody.command(QStringLiteral("info"));
    QVERIFY(nobody.waitForFrames(1));
    const auto root = loggedIn(daemon, config, QStringLiteral("root"));
    QVERIFY(root);
    for (const QStringList& target :
        { QStringList(), QStringList { QStringLiteral("--group"), QStringLiteral("root") } }) {
        const CtlResult planned = ctlAsNobody(config, { QStringLiteral("--groups=daemon") },
            QStringList { QStringLiteral("logoff"), QStringLiteral("--in"), QStringLiteral("1h") } + target);
        QVERIFY2(planned.status == 0, qPrintable(planned.err));
    }
    QHash<QString, QJsonObject> rows;
    for (const QJsonValue& value :
        QJsonDocument::fromJson(runCtl({ QStringLiteral("--json"), QStringLiteral("sessions") }).out.toUtf8())
            .array())
        rows.insert(value.toObject().value(QLatin1String("user")).toString(), value.toObject());
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows.value(QStringLiteral("nobody")).value(QLatin1String("end_reason")).toString(),
        QStringLiteral("plan"));
    QVERIFY2(rows.value(QStringLiteral("root")).value(QLatin1String("end_reason")).isNull(),
        QJsonDocument(rows.value(QStringLiteral("root"))).toJson().constData());
    QCOMPARE(daemon.stop(), 0);
}

QTEST_GUILESS_MAIN(TestServiceGroupTargets)
#include "tst_service_group_targets.moc"
