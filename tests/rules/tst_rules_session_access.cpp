// Who may reach which sessions, without a running service: root, the
// service's own user and CONTROL_GROUP members, for each command and target,
// with the account database replaced by the test's own.
#include "policy/PolicyStore.h"
#include "sessions/GroupTargets.h"
#include "sessions/SessionAccess.h"
#include "sessions/SessionRegistry.h"
#include "utils/Accounts.h"
#include "utils/Errors.h"

#include <QTest>

using agent::control::Command;
using agent::linux_platform::GroupTargets;
using agent::linux_platform::PolicyStore;
using agent::linux_platform::SessionAccess;
using agent::linux_platform::SessionRegistry;
using Verdict = SessionAccess::Verdict;

// Qt Test keeps column values as QVariant, so both enums are declared to the meta-type system
// here, at global scope and ahead of their first use in addColumn and QFETCH.
Q_DECLARE_METATYPE(Command)
Q_DECLARE_METATYPE(Verdict)

namespace {

// The three kinds of caller are kept apart by number: 0 is root, 990 the service's user, and 1001
// stands for a member. decide() gets no group list, so there 1001 counts as a member just by being
// neither of the other two.
constexpr uid_t kServiceUid = 990;
constexpr uid_t kMemberUid = 1001;
constexpr gid_t kControlGid = 50;

// root and toor are uid 0; "broken" cannot be looked up; "ghost" has no account.
std::optional<uid_t> testAccounts(const QString& name)
{
    // Two names share uid 0, so a rule that compared the name with "root" instead of looking up
    // its uid would fail the toor rows.
    if (name == QLatin1String("root") || name == QLatin1String("toor"))
        return 0;
    if (name == QLatin1String("bob"))
        return 1002;
    // A failed lookup throws, while an unknown name returns nullopt. The rows below expect
    // different answers: a member is kept from "broken" but reaches "ghost".
    if (name == QLatin1String("broken"))
        throw agent::accounts::AccountError(QStringLiteral("user broken: lookup failed"));
    return std::nullopt;
}

// Rules with a control group set. Only the script permission varies between callers; admits()
// takes the group out of its own copy where a row needs none.
SessionAccess::Options options(bool scripts)
{
    SessionAccess::Options options;
    options.serviceUid = kServiceUid;
    options.controlGroup = kControlGid;
    options.controlGroupName = QStringLiteral("velmora-admins");
    options.membersSendScripts = scripts;
    return options;
}

} // namespace

// Each test builds its own registry and its own SessionAccess, so no session or rule carries over
// from one test or row to the next.
class TestSessionAccess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs a slot with the one of the same name ending in _data and runs it once per row,
    // so a renamed slot has to take its partner along.
    void decide_data();
    void decide();
    void cancel_data();
    void cancel();
    void admits_data();
    void admits();
    void targetsOfTheRegistry();
    void groupsAsTargets();
};

// Rows pair one request with one session. Skipped and Refused differ by the request: with no user
// named, a session out of a member's reach is passed over and the rest still go ahead; with that
// user named, the whole request is turned down.
void TestSessionAccess::decide_data()
{
    QTest::addColumn<uint>("caller");
    QTest::addColumn<Command>("command");
    QTest::addColumn<QString>("user"); // the request's; empty: everyone
    QTest::addColumn<uint>("targetUid");
    QTest::addColumn<QString>("targetUser");
    QTest::addColumn<bool>("scripts"); // CONTROL_GROUP_SCRIPTS
    QTest::addColumn<Verdict>("verdict");

    // Left empty, which is how a request says everyone; it goes into both the session choice and
    // the refusal check.
    const QString all;
    QTest::newRow("root reaches root")
        << 0u << Command::Message << all << 0u << "root" << false << Verdict::Reached;
    QTest::newRow("service user reaches root")
        << uint(kServiceUid) << Command::Logoff << all << 0u << "root" << false << Verdict::Reached;
    QTest::newRow("service user logs root off")
        << uint(kServiceUid) << Command::Logoff << "root" << 0u << "root" << false << Verdict::Reached;
    QTest::newRow("member reaches a user")
        << uint(kMemberUid) << Command::Message << all << 1002u << "bob" << false << Verdict::Reached;
    QTest::newRow("member skips root's session")
        << uint(kMemberUid) << Command::Message << all << 0u << "root" << false << Verdict::Skipped;
    // A root tray agent may announce any name: its uid decides.
    QTest::newRow("member skips a root agent announcing bob")
        << uint(kMemberUid) << Command::Logoff << all << 0u << "bob" << false << Verdict::Skipped;
    // The reverse of the row before: the session's uid is an ordinary 1002, but testAccounts gives
    // 0 for toor. Either the uid or the announced name is enough to keep a member out.
    QTest::newRow("member skips a session named for uid 0")
        << uint(kMemberUid) << Command::Disconnect << all << 1002u << "toor" << false << Verdict::Skipped;
    // When the lookup throws, nobody can tell whether the name is uid 0, so the member is kept
    // out, and the exception must not escape from decide().
    QTest::newRow("member skips a session whose account cannot be looked up")
        << uint(kMemberUid) << Command::Message << all << 1003u << "broken" << false << Verdict::Skipped;
    QTest::newRow("member refused for root")
        << uint(kMemberUid) << Command::Logoff << "root" << 0u << "root" << false << Verdict::Refused;
    QTest::newRow("member refused for another name of uid 0")
        << uint(kMemberUid) << Command::Policy << "toor" << 0u << "toor" << false << Verdict::Refused;
    QTest::newRow("member refused where the lookup fails")
        << uint(kMemberUid) << Command::Message << "broken" << 1003u << "broken" << false << Verdict::Refused;
    // No account means the name is not another one for uid 0, and the session's own uid is 1004,
    // so nothing holds the member back.
    QTest::newRow("member reaches a user without an account")
        << uint(kMemberUid) << Command::Message << "ghost" << 1004u << "ghost" << false << Verdict::Reached;
    // The target is the same ordinary bob as in the next row; only the scripts option differs, so
    // the refusal comes from the option and not from the session.
    QTest::newRow("member's script refused without CONTROL_GROUP_SCRIPTS")
        << uint(kMemberUid) << Command::Script << "bob" << 1002u << "bob" << false << Verdict::Refused;
    QTest::newRow("member's script with CONTROL_GROUP_SCRIPTS")
        << uint(kMemberUid) << Command::Script << "bob" << 1002u << "bob" << true << Verdict::Reached;
    // The script option widens what members may send, not whom they reach: uid 0 stays out of
    // reach with it on.
    QTest::newRow("member's script still skips root")
        << uint(kMemberUid) << Command::Script << all << 0u << "root" << true << Verdict::Skipped;
    QTest::newRow("root's script without CONTROL_GROUP_SCRIPTS")
        << 0u << Command::Script << "root" << 0u << "root" << false << Verdict::Reached;
}

void TestSessionAccess::decide()
{
    QFETCH(uint, caller);
    QFETCH(Command, command);
    QFETCH(QString, user);
    QFETCH(uint, targetUid);
    QFETCH(QString, targetUser);
    QFETCH(bool, scripts);
    QFETCH(Verdict, verdict);
    // Stays empty, because decide() is handed its target directly and does not need a session to
    // be logged in.
    SessionRegistry registry;
    const SessionAccess access(registry, options(scripts), testAccounts);
    // refusal() sees the caller, command and user but not the session, so it must agree with the
    // verdict from the request alone. For a member messaging everyone, root's session gives
    // Skipped and refusal() must not start with the denial.
    QCOMPARE(access.decide(caller, command, user, SessionAccess::Target { targetUid, targetUser }), verdict);
    // A refusal says why, in the words the tool shows.
    QCOMPARE(access.refusal(caller, command, user).startsWith(QLatin1String("permission denied: ")),
        verdict == Verdict::Refused);
}

// Two things count for a member: whom the plan is for and, if it is for everyone, who made it. Uid
// 1005 is a second member, so the first row also shows that members may cancel each other's plans.
void TestSessionAccess::cancel_data()
{
    QTest::addColumn<uint>("caller");
    QTest::addColumn<QString>("planUser");
    QTest::addColumn<qint64>("planCaller");
    QTest::addColumn<bool>("refused");

    QTest::newRow("member cancels a member's plan for everyone")
        << uint(kMemberUid) << QString() << qint64(1005) << false;
    // Root made this plan too, but it names bob, whom a member can reach, so its maker does not
    // matter.
    QTest::newRow("member cancels root's plan for bob") << uint(kMemberUid) << "bob" << qint64(0) << false;
    QTest::newRow("member may not cancel root's plan for everyone")
        << uint(kMemberUid) << QString() << qint64(0) << true;
    QTest::newRow("member may not cancel the service user's plan for everyone")
        << uint(kMemberUid) << QString() << qint64(kServiceUid) << true;
    // The maker is an ordinary member here, so the refusal rests on the plan's user being root.
    QTest::newRow("member may not cancel a plan for root")
        << uint(kMemberUid) << "root" << qint64(1005) << true;
    QTest::newRow("root cancels root's plan for everyone") << 0u << QString() << qint64(0) << false;
    QTest::newRow("service user cancels a plan for root")
        << uint(kServiceUid) << "root" << qint64(0) << false;
}

void TestSessionAccess::cancel()
{
    QFETCH(uint, caller);
    QFETCH(QString, planUser);
    QFETCH(qint64, planCaller);
    QFETCH(bool, refused);
    SessionRegistry registry;
    const SessionAccess access(registry, options(false), testAccounts);
    // An empty text means the cancel is allowed. The last argument is the plan's id, and its value
    // plays no part in what is expected here.
    QCOMPARE(!access.cancelRefusal(caller, planUser, planCaller, QStringLiteral("7")).isEmpty(), refused);
}

void TestSessionAccess::admits_data()
{
    QTest::addColumn<uint>("uid");
    QTest::addColumn<QList<gid_t>>("groups");
    QTest::addColumn<bool>("withGroup"); // CONTROL_GROUP set
    QTest::addColumn<bool>("admitted");

    // The control group comes second, so a check of just the first group in the list would fail
    // the member row.
    const QList<gid_t> member { 100, kControlGid };
    QTest::newRow("root") << 0u << QList<gid_t>() << false << true;
    QTest::newRow("service user") << uint(kServiceUid) << QList<gid_t>() << false << true;
    QTest::newRow("member") << uint(kMemberUid) << member << true << true;
    QTest::newRow("not a member") << uint(kMemberUid) << QList<gid_t> { 100 } << true << false;
    // The caller still holds gid 50, but with no control group configured that membership admits
    // nobody.
    QTest::newRow("no control group") << uint(kMemberUid) << member << false << false;
}

void TestSessionAccess::admits()
{
    QFETCH(uint, uid);
    QFETCH(QList<gid_t>, groups);
    QFETCH(bool, withGroup);
    QFETCH(bool, admitted);
    SessionRegistry registry;
    SessionAccess::Options rules = options(false);
    if (!withGroup)
        rules.controlGroup.reset();
    const SessionAccess access(registry, rules, testAccounts);
    QCOMPARE(access.admits(uid, groups), admitted);
}

// The registry's sessions logged in: a member skips those of a root agent
// and counts them; root reaches them.
void TestSessionAccess::targetsOfTheRegistry()
{
    SessionRegistry registry;
    // The second argument is the uid behind the session. Session 2 will announce bob while running
    // as uid 0, so a member has to skip it despite the name.
    registry.add(1, 0);
    registry.add(2, 0);
    registry.add(3, 0); // not logged in: no target at all
    QCOMPARE(registry.login(1, QStringLiteral("root")), SessionRegistry::Announce::Accepted);
    QCOMPARE(registry.login(2, QStringLiteral("bob")), SessionRegistry::Announce::Accepted);
    const SessionAccess access(registry, options(false), testAccounts);

    const SessionAccess::Targets member = access.targets(kMemberUid, Command::Message, {});
    QVERIFY(member.reached.isEmpty());
    // Sessions 1 and 2 are counted; session 3 is not, since it never logged in. A count of 3 would
    // mean that unannounced sessions are taken for targets.
    QCOMPARE(member.skipped, 2);
    QVERIFY(!access.reaches(kMemberUid, Command::Logoff, SessionRegistry::ClientId(2)));

    SessionAccess::Targets root = access.targets(0, Command::Message, {});
    // Sorted so that the comparison does not depend on the order in which the registry's sessions
    // are listed.
    std::sort(root.reached.begin(), root.reached.end());
    QCOMPARE(root.reached, (QList<SessionRegistry::ClientId> { 1, 2 }));
    QCOMPARE(root.skipped, 0);
    // Naming a user picks sessions by the announced name, so bob finds session 2 although its uid
    // is 0.
    QCOMPARE(access.targets(0, Command::Logoff, QStringLiteral("bob")).reached,
        QList<SessionRegistry::ClientId> { 2 });
    QVERIFY(access.reaches(0, Command::Logoff, SessionRegistry::ClientId(2)));
    QVERIFY(!access.reaches(0, Command::Logoff, SessionRegistry::ClientId(3)));
}

// A group's members (as the policy resolves them, here the test's own
// groups of real group names) under the same rule: a member reaches no
// session of uid 0 through a group, an unknown group is refused, and only
// the privileged set the policy of a group root belongs to.
void TestSessionAccess::groupsAsTargets()
{
    SessionRegistry registry;
    registry.add(1, 0);
    registry.add(2, 65534);
    // Another uid 0 session, but bob is not in daemon. It must be left out by the group before
    // access is judged, or the skipped count below would be 2 and not 1.
    registry.add(3, 0);
    QCOMPARE(registry.login(1, QStringLiteral("root")), SessionRegistry::Announce::Accepted);
    QCOMPARE(registry.login(2, QStringLiteral("nobody")), SessionRegistry::Announce::Accepted);
    QCOMPARE(registry.login(3, QStringLiteral("bob")), SessionRegistry::Announce::Accepted);
    // Stands in for the host's group membership: root and nobody share daemon, nogroup has only
    // nobody, and any other user is just in a group of their own name.
    const PolicyStore policies({}, {}, [](const QString& user) {
        if (user == QLatin1String("root"))
            return QStringList { QStringLiteral("root"), QStringLiteral("daemon") };
        if (user == QLatin1String("nobody"))
            return QStringList { QStringLiteral("nogroup"), QStringLiteral("daemon") };
        return QStringList { user };
    });
    // Declared before access, which is given a pointer to it, so it is destroyed after access.
    const GroupTargets groups(registry, policies);
    SessionAccess access(registry, options(false), testAccounts);
    const QString daemon = QStringLiteral("daemon");
    // Until setGroups() is called, a request for a group throws, even for root; it must not fall
    // back to everyone, which the empty user would otherwise mean.
    QVERIFY_EXCEPTION_THROWN(access.targets(0, Command::Message, {}, daemon), agent::AgentError);
    access.setGroups(&groups);

    const SessionAccess::Targets member = access.targets(kMemberUid, Command::Message, {}, daemon);
    QCOMPARE(member.reached, QList<SessionRegistry::ClientId> { 2 });
    QCOMPARE(member.skipped, 1); // root's session, a member of daemon
    SessionAccess::Targets root = access.targets(0, Command::Logoff, {}, daemon);
    std::sort(root.reached.begin(), root.reached.end());
    QCOMPARE(root.reached, (QList<SessionRegistry::ClientId> { 1, 2 }));
    QVERIFY(access.isMember(QStringLiteral("nobody"), daemon));
    QVERIFY(!access.isMember(QStringLiteral("bob"), daemon));

    const QString unknown = QStringLiteral("no-such-group-here");
    QVERIFY_EXCEPTION_THROWN(access.targets(0, Command::Message, {}, unknown), agent::AgentError);
    // The same unknown group gives a text here instead of an exception, and root gets it too, as
    // this is no matter of permission.
    QCOMPARE(access.groupRefusal(0, Command::Message, unknown), QStringLiteral("no such group: ") + unknown);
    // A message to daemon is not refused, because root's session in it can be skipped. A policy is
    // set for the group as a whole, so the same member is refused for daemon below but not for
    // nogroup, where root is no member.
    QVERIFY(access.groupRefusal(kMemberUid, Command::Message, daemon).isEmpty());
    QVERIFY(access.groupRefusal(kMemberUid, Command::Policy, QStringLiteral("nogroup")).isEmpty());
    QVERIFY(access.groupRefusal(kMemberUid, Command::Policy, daemon)
                .startsWith(QLatin1String("permission denied")));
    QVERIFY(access.groupRefusal(kServiceUid, Command::Policy, daemon).isEmpty());
}

// Runs the slots under a QCoreApplication, so no display is needed. The moc include after it is
// required because a Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSessionAccess)
#include "tst_rules_session_access.moc"
