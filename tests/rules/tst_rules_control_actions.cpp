// Which polkit action each control request needs, and what polkit is told
// about it: the table a rule is written against (docs/admin-guide.md).
#include "control/ControlActions.h"
#include "ipc/control/ControlAudit.h"
#include "ipc/control/ControlProtocol.h"
#include "ipc/control/MessageReports.h"

#include <QTest>

using namespace agent::linux_platform;
using agent::control::Command;
using agent::control::Request;

// Checks how a control request is turned into a polkit question. questionFor() takes a request
// kind and its encoded payload and picks the action and the target; detailsOf() then turns that
// question, plus the user and groups the caller looked up, into the key and value pairs a rule
// reads. One test walks a table of requests, the other compares whole detail maps. Apart from the
// deliberately unreadable payload, non-empty payloads come from the protocol's own encode(), so
// the tests also depend on questionFor() reading that encoding.
class TestServiceControlActions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void actionOfEachRequest_data();
    void actionOfEachRequest();
    void details();
};

namespace {

// Sets just the fields a command carries: a Logoff or Disconnect gets nothing beyond the user. The
// values 900 and "warning" come back in details(), so changing them here changes the maps expected
// there.
QByteArray send(Command command, const QString& user = {})
{
    Request request;
    request.command = command;
    request.user = user;
    if (command == Command::Message || command == Command::Script)
        request.text = QStringLiteral("x");
    if (command == Command::Message)
        request.level = QStringLiteral("warning");
    if (command == Command::Extend)
        request.seconds = 900;
    if (command == Command::Policy)
        request.idle = 60;
    return request.encode();
}

} // namespace

// An empty action column means that no question at all is expected, not a question with an empty
// action. An empty targetUser means the request names no single user.
void TestServiceControlActions::actionOfEachRequest_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("action"); // empty: no action covers it
    QTest::addColumn<QString>("targetUser");

    using namespace control_actions;
    const QString alice = QStringLiteral("alice");
    QTest::newRow("sessions") << int(agent::control::REQ_SESSIONS) << QByteArray() << kView << QString();
    QTest::newRow("messages") << int(agent::control::REQ_MESSAGES) << QByteArray() << kView << QString();
    // Showing a policy is expected to need kView, while sending a Policy command further down
    // needs kPolicy. The user being asked about still becomes the target.
    QTest::newRow("policy --show") << int(agent::control::REQ_POLICY)
                                   << agent::control::PolicyQuery { alice }.encode() << kView << alice;
    agent::control::AuditQuery audit;
    audit.user = alice;
    QTest::newRow("audit") << int(agent::control::REQ_AUDIT) << audit.encode() << kAudit << alice;
    QTest::newRow("message") << int(agent::control::REQ_SEND) << send(Command::Message, alice) << kMessage
                             << alice;
    QTest::newRow("script") << int(agent::control::REQ_SEND) << send(Command::Script) << kScript << QString();
    QTest::newRow("logoff") << int(agent::control::REQ_SEND) << send(Command::Logoff, alice) << kLogoff
                            << alice;
    // Disconnect has no action of its own: it shares kLogoff, so a rule that grants one grants the
    // other.
    QTest::newRow("disconnect") << int(agent::control::REQ_SEND) << send(Command::Disconnect) << kLogoff
                                << QString();
    QTest::newRow("policy") << int(agent::control::REQ_SEND) << send(Command::Policy, alice) << kPolicy
                            << alice;
    QTest::newRow("extend") << int(agent::control::REQ_SEND) << send(Command::Extend, alice) << kExtend
                            << alice;
    // The delay decides here: the same Logoff for alice needs kLogoff without it and kSchedule
    // with in set to 600.
    Request planned;
    planned.command = Command::Logoff;
    planned.user = alice;
    planned.in = 600;
    QTest::newRow("planned logoff") << int(agent::control::REQ_SEND) << planned.encode() << kSchedule
                                    << alice;
    Request listing;
    listing.command = Command::Schedule;
    QTest::newRow("schedule") << int(agent::control::REQ_SEND) << listing.encode() << kView << QString();
    // The command stays Schedule; the filled cancel field alone moves it from kView to kSchedule,
    // because it changes the plan instead of listing it.
    Request cancel = listing;
    cancel.cancel = QStringLiteral("3");
    QTest::newRow("schedule --cancel")
        << int(agent::control::REQ_SEND) << cancel.encode() << kSchedule << QString();
    // The kind is known, so it is the payload that must lead to no question. The hex escape ends
    // before the g, which is no hex digit.
    QTest::newRow("unreadable") << int(agent::control::REQ_SEND) << QByteArray("\x80\x02garbage") << QString()
                                << QString();
    QTest::newRow("unknown kind") << 0xEE << QByteArray() << QString() << QString();
}

void TestServiceControlActions::actionOfEachRequest()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, payload);
    QFETCH(QString, action);
    QFETCH(QString, targetUser);
    const std::optional<control_actions::Question> question
        = control_actions::questionFor(quint8(kind), payload);
    // Must come before the dereferences: if an action was expected and none came, QCOMPARE fails
    // and leaves the function here.
    QCOMPARE(question.has_value(), !action.isEmpty());
    if (!question)
        return;
    QCOMPARE(question->action, action);
    QCOMPARE(question->targetUser, targetUser);
}

void TestServiceControlActions::details()
{
    const std::optional<control_actions::Question> extend = control_actions::questionFor(
        agent::control::REQ_SEND, send(Command::Extend, QStringLiteral("alice")));
    QVERIFY(extend);
    // The groups are expected as one string, joined by a comma in the order given.
    const QMap<QString, QString> extended = control_actions::detailsOf(
        *extend, QStringLiteral("alice"), { QStringLiteral("alice"), QStringLiteral("students") });
    // The whole map is compared, so a detail added to detailsOf() fails here until it is listed.
    QCOMPARE(extended,
        (QMap<QString, QString> { { QStringLiteral("target_user"), QStringLiteral("alice") },
            { QStringLiteral("target_group"), QStringLiteral("alice,students") },
            { QStringLiteral("seconds"), QStringLiteral("900") } }));
    const std::optional<control_actions::Question> message
        = control_actions::questionFor(agent::control::REQ_SEND, send(Command::Message));
    QVERIFY(message);
    // For everyone: no target to name, and a rule that wants one says no.
    QCOMPARE(control_actions::detailsOf(*message, {}, {}),
        (QMap<QString, QString> { { QStringLiteral("target_user"), QString() },
            { QStringLiteral("target_group"), QString() },
            { QStringLiteral("level"), QStringLiteral("warning") } }));
    // A group's members: the group by its own name, never as a user's groups,
    // so a rule for one student at a time does not grant the whole class.
    Request toGroup;
    toGroup.command = Command::Extend;
    toGroup.group = QStringLiteral("students");
    toGroup.seconds = 900;
    const std::optional<control_actions::Question> group
        = control_actions::questionFor(agent::control::REQ_SEND, toGroup.encode());
    QVERIFY(group);
    QCOMPARE(group->action, control_actions::kExtend);
    QCOMPARE(group->targetGroup, QStringLiteral("students"));
    // The fourth argument is what adds the "group" key; the two calls above leave it out and
    // expect no such key. target_group stays empty even though the request names students.
    QCOMPARE(control_actions::detailsOf(*group, {}, {}, group->targetGroup),
        (QMap<QString, QString> { { QStringLiteral("target_user"), QString() },
            { QStringLiteral("target_group"), QString() },
            { QStringLiteral("seconds"), QStringLiteral("900") },
            { QStringLiteral("group"), QStringLiteral("students") } }));
}

QTEST_GUILESS_MAIN(TestServiceControlActions)
#include "tst_rules_control_actions.moc"
