// The control link's table of kinds, as the tool and the service read it:
// the wire values that docs/service.md gives, the request each command
// travels in, and the HH:MM of a planned logoff as both ends parse it.
#include "ipc/control/ControlProtocol.h"
#include "utils/Durations.h"
#include "utils/Errors.h"

#include <QTest>

using namespace agent::control;

// Each test slot runs once for every row that its _data partner adds, so a new kind, command or
// time needs only a new row there.
class TestIpcControlKinds : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void wireValues_data();
    void wireValues();
    void requestOfCommand_data();
    void requestOfCommand();
    void clockTime_data();
    void clockTime();
};

void TestIpcControlKinds::wireValues_data()
{
    // The expected values are written as plain numbers: both ends build from the same header, so a
    // renumbered kind would still match between them and only fail here.
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("wire");
    QTest::newRow("sessions") << int(REQ_SESSIONS) << 0xA0;
    QTest::newRow("send") << int(REQ_SEND) << 0xA1;
    QTest::newRow("policy") << int(REQ_POLICY) << 0xA2;
    QTest::newRow("messages") << int(REQ_MESSAGES) << 0xA6;
    QTest::newRow("audit") << int(REQ_AUDIT) << 0xA7;
    QTest::newRow("reply sent") << int(REPLY_SENT) << 0x20;
    QTest::newRow("reply sessions") << int(REPLY_SESSIONS) << 0x21;
    QTest::newRow("reply policy") << int(REPLY_POLICY) << 0x22;
    QTest::newRow("reply schedule") << int(REPLY_SCHEDULE) << 0x26;
    QTest::newRow("reply confirmed") << int(REPLY_CONFIRMED) << 0x27;
    QTest::newRow("reply messages") << int(REPLY_MESSAGES) << 0x28;
    QTest::newRow("reply audit") << int(REPLY_AUDIT) << 0x29;
    QTest::newRow("reply error") << int(REPLY_ERROR) << 0x2F;
}

void TestIpcControlKinds::wireValues()
{
    QFETCH(int, kind);
    QFETCH(int, wire);
    QCOMPARE(kind, wire);
}

void TestIpcControlKinds::requestOfCommand_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<int>("kind");
    QTest::newRow("sessions") << "sessions" << int(REQ_SESSIONS);
    QTest::newRow("messages") << "messages" << int(REQ_MESSAGES);
    QTest::newRow("audit") << "audit" << int(REQ_AUDIT);
    // These words have no request of their own and share REQ_SEND. That includes "policy",
    // although a separate REQ_POLICY kind exists.
    for (const char* word : { "message", "script", "logoff", "disconnect", "policy", "extend", "schedule" })
        QTest::newRow(word) << word << int(REQ_SEND);
}

// The service refuses a REQ_SEND of a command that has a request of its own,
// and takes every other: both by the same table.
void TestIpcControlKinds::requestOfCommand()
{
    QFETCH(QString, word);
    QFETCH(int, kind);
    const std::optional<Command> command = commandNamed(word);
    // An unknown word gives an empty optional; the check returns from the test before *command is
    // read.
    QVERIFY(command);
    QCOMPARE(int(requestKindOf(*command)), kind);
    Request request;
    request.command = *command;
    // The fields are filled alike for each command, so the rows differ only in the command and in
    // whether it belongs in a REQ_SEND.
    request.text = QStringLiteral("t");
    request.idle = 60;
    request.seconds = 60;
    bool decoded = true;
    try {
        // Only the throw matters, so the decoded request is dropped. For "sessions" an AgentError
        // is expected, since its kind is REQ_SESSIONS; for "logoff" none may come.
        Request::decode(request.encode());
    } catch (const agent::AgentError&) {
        decoded = false;
    }
    QCOMPARE(decoded, kind == REQ_SEND);
}

void TestIpcControlKinds::clockTime_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("hour"); // -1: not a time
    QTest::addColumn<int>("minute");
    QTest::newRow("midnight") << "00:00" << 0 << 0;
    QTest::newRow("one-digit hour") << "7:05" << 7 << 5;
    QTest::newRow("last minute") << "23:59" << 23 << 59;
    // In the rows with hour -1 the minute is a filler that is never compared.
    QTest::newRow("hour 24") << "24:00" << -1 << 0;
    QTest::newRow("minute 60") << "12:60" << -1 << 0;
    QTest::newRow("one-digit minute") << "12:5" << -1 << 0;
    QTest::newRow("blank around") << " 12:00" << -1 << 0;
    QTest::newRow("seconds") << "12:00:00" << -1 << 0;
    QTest::newRow("empty") << "" << -1 << 0;
}

void TestIpcControlKinds::clockTime()
{
    QFETCH(QString, text);
    QFETCH(int, hour);
    QFETCH(int, minute);
    const std::optional<QPair<int, int>> parsed = agent::parseClockTime(text);
    // An hour of -1 demands an empty result: "24:00" must give none, while "7:05" must give the
    // pair 7 and 5. The pair is compared only if there is one.
    QCOMPARE(bool(parsed), hour >= 0);
    if (parsed)
        QCOMPARE(*parsed, qMakePair(hour, minute));
}

QTEST_GUILESS_MAIN(TestIpcControlKinds)
#include "tst_ipc_control_kinds.moc"
