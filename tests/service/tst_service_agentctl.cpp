// velmora-agentctl against the real service: each command reaching one user
// and every user, the payloads decoded by CPython's pickle; usage errors.
#include "AuditRecords.h"
#include "SessionClient.h"
#include "TestConfig.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>
#include <memory>
#include <unistd.h>

using namespace service_test;

// Runs the command-line tool against a freshly started service and checks three things: its exit
// status and output, the frames that reach connected sessions, and what the service logs or
// audits. In most tests a TestConfig comes first, then a Daemon on it, then SessionClients that
// log in; the tool runs only after the service's log shows the logins the test depends on, since a
// session not yet logged in would not be counted. Each test, and each data row, builds its own
// set, so no session, policy or message number carries over. The usage and unreachable cases start
// no service at all.
class TestAgentCtl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs a slot with the slot of the same name plus _data by name alone and runs it
    // once per row, so renaming one of the two without the other breaks the pair.
    void commands_data();
    void commands();
    void policyAnswersLaterRequests();
    void extendWithoutAMaximumAddsNothing();
    void sessionsListing();
    void sessionsNamesEscaped_data();
    void sessionsNamesEscaped();
    void json_data();
    void json();
    void usage_data();
    void usage();
    void serviceUnreachable();
};

// One row for each way of addressing a command. The column names and types must match the QFETCH
// lines in commands(). The payload is JSON text, so a row for a plain string has its quotes inside
// the raw literal. The message rows can expect id "1" because every row talks to a new service.
void TestAgentCtl::commands_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("bobToo"); // false: only alice gets it
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("payload"); // JSON of what Python decoded

    QTest::newRow("message, one user")
        << QStringList { QStringLiteral("message"), QStringLiteral("--user"), QStringLiteral("alice"),
               QStringLiteral("--level"), QStringLiteral("warning"), QStringLiteral("Disk nearly full") }
        << QByteArray() << false << 0x02
        << QStringLiteral(R"({"level": "warning", "message": "Disk nearly full", "id": "1"})");
    // The "--" ends the options; without it the text, which begins with a dash, could be taken for
    // one. The ½ checks that text beyond ASCII survives the way through the tool, the service and
    // the pickle.
    QTest::newRow("message, everyone, default level, non-ASCII")
        << QStringList { QStringLiteral("message"), QStringLiteral("--"),
               QStringLiteral("-> Wartung um 18 Uhr, ½ Stunde") }
        << QByteArray() << true << 0x02
        << QStringLiteral(R"({"level": "info", "message": "-> Wartung um 18 Uhr, ½ Stunde", "id": "1"})");
    // "-" makes the tool read the script from standard input, which commands() fills from the
    // input column.
    QTest::newRow("script from standard input, one user")
        << QStringList { QStringLiteral("script"), QStringLiteral("--user=alice"), QStringLiteral("-") }
        << QByteArray("#!/bin/sh\necho 'hé'\n") << false << 0x04
        << QStringLiteral(R"("#!/bin/sh\necho 'hé'\n")");
    // "@file" is a placeholder of this test, not syntax of the tool: commands() writes the input
    // column to a file and puts its path here.
    QTest::newRow("script from a file, everyone")
        << QStringList { QStringLiteral("script"), QStringLiteral("@file") } << QByteArray("notify-send hi\n")
        << true << 0x04 << QStringLiteral(R"("notify-send hi\n")");
    QTest::newRow("logoff, one user")
        << QStringList { QStringLiteral("logoff"), QStringLiteral("--user"), QStringLiteral("alice") }
        << QByteArray() << false << 0x03 << QStringLiteral(R"("")");
    QTest::newRow("logoff, everyone") << QStringList { QStringLiteral("logoff") } << QByteArray() << true
                                      << 0x03 << QStringLiteral(R"("")");
    QTest::newRow("disconnect, one user")
        << QStringList { QStringLiteral("disconnect"), QStringLiteral("--user"), QStringLiteral("alice") }
        << QByteArray() << false << 0x01 << QStringLiteral(R"("")");
    QTest::newRow("disconnect, everyone") << QStringList { QStringLiteral("disconnect") } << QByteArray()
                                          << true << 0x01 << QStringLiteral(R"("")");
    // The whole effective policy goes out: idle 600 comes from the configuration.
    QTest::newRow("policy, one user")
        << QStringList { QStringLiteral("policy"), QStringLiteral("--user"), QStringLiteral("alice"),
               QStringLiteral("--max-session"), QStringLiteral("3600") }
        << QByteArray() << false << 0x05 << QStringLiteral(R"({"idle": 600, "maxSession": 3600})");
    // Only idle is expected, as neither the configuration nor the command sets a maximum: the 120
    // takes the place of the configured 600 and no maxSession key appears.
    QTest::newRow("policy, everyone, idle replaced")
        << QStringList { QStringLiteral("policy"), QStringLiteral("--idle"), QStringLiteral("120") }
        << QByteArray() << true << 0x05 << QStringLiteral(R"({"idle": 120})");
    // No idle limit is sent as an absent key: an idle limit of 0 would end the session at once.
    QTest::newRow("policy, everyone, limits removed")
        << QStringList { QStringLiteral("policy"), QStringLiteral("--idle"), QStringLiteral("0"),
               QStringLiteral("--max-session"), QStringLiteral("0") }
        << QByteArray() << true << 0x05 << QStringLiteral(R"({"maxSession": 0})");
}

// Connects three sessions, alice, bob and one that never logs in, runs the row's command once,
// then checks the tool's count, the frames of those addressed and the silence towards the others.
void TestAgentCtl::commands()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(bool, bobToo);
    QFETCH(int, kind);
    QFETCH(QString, payload);

    // The policy row for alice expects this 600 beside the maximum it sets, so the two values must
    // change together.
    TestConfig config({ QStringLiteral("SESSION_MAX_IDLE = 600") });
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    SessionClient alice(daemon.ipcSocket(), config.dir() + QStringLiteral("/alice.events"));
    SessionClient bob(daemon.ipcSocket(), config.dir() + QStringLiteral("/bob.events"));
    SessionClient anonymous(daemon.ipcSocket(), config.dir() + QStringLiteral("/anonymous.events"));
    QVERIFY(alice.waitReady() && bob.waitReady() && anonymous.waitReady());
    alice.command(QStringLiteral("login alice"));
    bob.command(QStringLiteral("login bob"));
    // Logins are sent without waiting for an answer. Running the tool before both are in the log
    // could give "Reached 1 session" where two are expected.
    QVERIFY(daemon.waitForLog(QStringLiteral("Login of user alice")));
    QVERIFY(daemon.waitForLog(QStringLiteral("Login of user bob")));

    // The path is known only at run time, so it is filled in here. The input is cleared
    // afterwards: if the tool read standard input instead of the file, the payload would not
    // match.
    const int fileIndex = arguments.indexOf(QStringLiteral("@file"));
    if (fileIndex >= 0) {
        const QString path = config.dir() + QStringLiteral("/script.sh");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(input);
        file.close();
        arguments[fileIndex] = path;
        input.clear();
    }
    const CtlResult result = runCtl(arguments, input);
    QVERIFY2(result.status == 0, qPrintable(result.err));
    // The session without a login is not counted: three are connected, yet a command for everyone
    // reaches 2. The singular "session" for 1 is part of the expected text.
    QCOMPARE(
        result.out, bobToo ? QStringLiteral("Reached 2 sessions\n") : QStringLiteral("Reached 1 session\n"));

    // QJsonDocument parses only an object or an array at the top level, and some payloads are bare
    // strings. Wrapped, "" becomes [""] and first() gives the empty string back.
    const QJsonValue expected = QJsonDocument::fromJson("[" + payload.toUtf8() + "]").array().first();
    QVERIFY(alice.waitForFrames(1));
    QCOMPARE(alice.frames().first().value(QLatin1String("kind")).toInt(), kind);
    QCOMPARE(alice.frames().first().value(QLatin1String("payload")), expected);
    if (bobToo) {
        QVERIFY(bob.waitForFrames(1));
        // Compares the whole frame, so bob must get the same kind and the same payload as alice,
        // including the message id.
        QCOMPARE(bob.frames().first(), alice.frames().first());
    }
    // A session that announced no login gets nothing; bob gets nothing unless
    // addressed. Sync through a request of their own answered after the send.
    for (SessionClient* other : { &anonymous, &bob }) {
        // The index at which the answer to this session's own request must stand. Bob, when
        // addressed, already holds one frame, so his answer is at 1; otherwise it is at 0. A stray
        // logoff would take that place with kind 0x03 and fail the check.
        const int before = (other == &bob && bobToo) ? 1 : 0;
        other->command(QStringLiteral("info"));
        QVERIFY(other->waitForFrames(before + 1));
        QCOMPARE(other->frames().at(before).value(QLatin1String("kind")).toInt(), 0x05);
    }
    // Each logoff is in the service's log with the session, its user and who asked.
    if (kind == 0x03) {
        // Matched line by line, so $ is the end of a log line. Uid 0 is written in for both the
        // session and the one who asks, so these rows match only when both run as root.
        const QRegularExpression sent(QStringLiteral(
            R"(INFO \[MainThread\] Sending a logoff to session \d+ of user (\w+) \(uid 0\): logoff command of uid 0 \(root\)$)"));
        QStringList users;
        for (const QString& line : daemon.log().split(QLatin1Char('\n')))
            if (const QRegularExpressionMatch m = sent.match(line); m.hasMatch())
                users << m.captured(1);
        // The order in which the sessions are served is not part of the check, but the number of
        // lines is: a second line for alice would make the lists differ.
        users.sort();
        const QStringList expected = bobToo ? QStringList { QStringLiteral("alice"), QStringLiteral("bob") }
                                            : QStringList { QStringLiteral("alice") };
        QCOMPARE(users, expected);
    }
    QCOMPARE(daemon.stop(), 0);
}

// Follows one session through the layers of policy: the configuration, a policy for everyone, and
// one for a single user, which wins over both. Each limit is layered by itself, so setting idle
// leaves the configured maximum of 7200 in force.
void TestAgentCtl::policyAnswersLaterRequests()
{
    TestConfig config(
        { QStringLiteral("SESSION_MAX_IDLE = 600"), QStringLiteral("SESSION_MAX_TIME = 7200") });
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    // Nobody is connected, so nothing is reached, but the limit must be kept: the session that
    // logs in as alice later has to see the 60.
    QCOMPARE(runCtl({ QStringLiteral("policy"), QStringLiteral("--user"), QStringLiteral("alice"),
                        QStringLiteral("--idle"), QStringLiteral("60") })
                 .out,
        QStringLiteral("Reached 0 sessions\n"));

    // A session asks before it logs in: the policy of its uid's account applies
    // then (root here), the announced user's afterwards.
    SessionClient client(daemon.ipcSocket(), config.dir() + QStringLiteral("/client.events"));
    QVERIFY(client.waitReady());
    client.command(QStringLiteral("info"));
    // Waiting here makes sure that the first answer was given before the login is sent.
    QVERIFY(client.waitForFrames(1));
    client.command(QStringLiteral("login alice"));
    client.command(QStringLiteral("info"));
    QVERIFY(client.waitForFrames(2));
    // Calls frames() anew each time, so it sees frames that came after the lambda was made. at(i)
    // needs the frame to exist, so each use follows a waitForFrames() for at least i + 1.
    const auto payload
        = [&](int i) { return client.frames().at(i).value(QLatin1String("payload")).toObject(); };
    QCOMPARE(payload(0), QJsonDocument::fromJson(R"({"idle": 600, "maxSession": 7200})").object());
    // Idle is 60 from alice's own policy, while maxSession is still the configured 7200.
    QCOMPARE(payload(1), QJsonDocument::fromJson(R"({"idle": 60, "maxSession": 7200})").object());

    // A policy for everyone leaves what was set for one user, until it is cleared.
    QCOMPARE(runCtl({ QStringLiteral("policy"), QStringLiteral("--idle"), QStringLiteral("300") }).status, 0);
    client.command(QStringLiteral("info"));
    // Two frames were there before. The policy for everyone sends the third unasked and the
    // request gets the fourth; both must show alice's 60 and not the new 300.
    QVERIFY(client.waitForFrames(4));
    QCOMPARE(payload(2), payload(3));
    QCOMPARE(payload(3), QJsonDocument::fromJson(R"({"idle": 60, "maxSession": 7200})").object());
    // Clearing sends the session its new policy by itself, so the fifth frame comes without
    // another request. Idle falls back to the 300 set for everyone, not to the configured 600,
    // which shows that the earlier command was kept underneath.
    QCOMPARE(runCtl({ QStringLiteral("policy"), QStringLiteral("--user"), QStringLiteral("alice"),
                        QStringLiteral("--clear") })
                 .out,
        QStringLiteral("Reached 1 session\n"));
    QVERIFY(client.waitForFrames(5));
    QCOMPARE(payload(4), QJsonDocument::fromJson(R"({"idle": 300, "maxSession": 7200})").object());
    QCOMPARE(daemon.stop(), 0);
}

// Added time moves the end of a maximum and never makes one: an admin's
// extend where none is set is refused in the audit and kept nowhere, so a
// maximum set later is exactly what was set.
void TestAgentCtl::extendWithoutAMaximumAddsNothing()
{
    // No limits are given, and the first frame checked below confirms that no maximum is in force.
    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    SessionClient client(daemon.ipcSocket(), config.dir() + QStringLiteral("/client.events"));
    QVERIFY(client.waitReady());
    client.command(QStringLiteral("login alice"));
    QVERIFY(daemon.waitForLog(QStringLiteral("Login of user alice")));

    // The exit status is 0 although no time is added: the refusal shows in the audit record, not
    // in the tool's result.
    QCOMPARE(runCtl({ QStringLiteral("extend"), QStringLiteral("--user"), QStringLiteral("alice"),
                        QStringLiteral("5") })
                 .status,
        0);
    // Read at once, without waiting, so the service must have written the record by the time the
    // tool returns.
    const QList<QJsonObject> extensions = auditRecords(config, QStringLiteral("extension"));
    QCOMPARE(extensions.size(), 1);
    QCOMPARE(extensions.first().value(QLatin1String("by")).toString(), QStringLiteral("admin"));
    // Compared as a JSON value because toBool() would also give false for a missing key; a record
    // without "granted" fails here.
    QCOMPARE(extensions.first().value(QLatin1String("granted")), QJsonValue(false));
    QCOMPARE(extensions.first().value(QLatin1String("refused")).toString(),
        QStringLiteral("no maximum session to extend"));

    QCOMPARE(runCtl({ QStringLiteral("policy"), QStringLiteral("--user"), QStringLiteral("alice"),
                        QStringLiteral("--max-session"), QStringLiteral("600") })
                 .status,
        0);
    client.command(QStringLiteral("info"));
    // Frame 0 is the policy sent after the extend, frame 1 the one sent for the new maximum, frame
    // 2 the answer to info.
    QVERIFY(client.waitForFrames(3)); // after the extend's policy and the new maximum
    QVERIFY(!client.frames()
                 .first()
                 .value(QLatin1String("payload"))
                 .toObject()
                 .contains(QLatin1String("maxSession")));
    // The pushed policy and the answer must agree on exactly 600. Had the refused 5 been kept,
    // they would show 605.
    for (int i = 1; i < 3; ++i)
        QCOMPARE(client.frames()
                     .at(i)
                     .value(QLatin1String("payload"))
                     .toObject()
                     .value(QLatin1String("maxSession")),
            QJsonValue(600));
    // Setting a maximum must not apply or record the earlier extend after all: the audit still
    // holds the one refused record.
    QCOMPARE(auditRecords(config, QStringLiteral("extension")).size(), 1);
    QCOMPARE(daemon.stop(), 0);
}

// A name with blanks, quotes or control characters keeps the columns of the
// text listing (escaped as \xNN, quoted when it holds a blank); --json gives
// it as it is.
void TestAgentCtl::sessionsNamesEscaped_data()
{
    // "name" is what the session announces, "listed" the exact text of its column; the doubled
    // backslashes in "listed" are single ones in the output.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("listed");
    QTest::newRow("blank") << QStringLiteral("ann smith") << QStringLiteral("\"ann smith\"");
    // The quote inside becomes \x22, so the only bare quotes are the pair around the column, which
    // is there because of the blank.
    QTest::newRow("quotes") << QStringLiteral("o\"brien 2") << QStringLiteral("\"o\\x22brien 2\"");
    // The text after the newline has the shape of a row of its own (id, uid, user, seconds).
    // Escaped, it stays inside the column of the real row.
    QTest::newRow("newline and ESC") << QStringLiteral("x\n1 0 root 5\x1b[2J")
                                     << QStringLiteral("\"x\\x0a1 0 root 5\\x1b[2J\"");
    // The name holds a backslash and the letters x0a, not a newline. Escaping the backslash as
    // \x5c keeps it apart from a real newline, which is listed as \x0a. No blank, so no quotes.
    QTest::newRow("backslash") << QStringLiteral("a\\x0a") << QStringLiteral("a\\x5cx0a");
}

void TestAgentCtl::sessionsNamesEscaped()
{
    QFETCH(QString, name);
    QFETCH(QString, listed);
    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    SessionClient session(daemon.ipcSocket(), config.dir() + QStringLiteral("/session.events"));
    QVERIFY(session.waitReady());
    // Sends the name as the bytes of a raw frame, in hex, so that a blank or a newline in it
    // cannot cut the command line short.
    session.command(QStringLiteral("frame 82 ") + QString::fromLatin1(name.toUtf8().toHex()));
    // Waits for the start of the line only, as the log need not show such a name the way it was
    // sent.
    QVERIFY(daemon.waitForLog(QStringLiteral("Login of user")));

    const CtlResult text = runCtl({ QStringLiteral("sessions") });
    QCOMPARE(text.status, 0);
    const QStringList lines = text.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // One session must give one line; a newline let through from the name would make it two.
    QCOMPARE(lines.size(), 1);
    // "<id> <uid> <user> <seconds> ...": the name is one column, whatever it holds.
    const QRegularExpression row(QStringLiteral("^\\d+ %1 %2 \\d+( \\S+){13}$")
                                     .arg(::geteuid())
                                     .arg(QRegularExpression::escape(listed)));
    QVERIFY2(row.match(lines.first()).hasMatch(), qPrintable(lines.first()));

    const CtlResult json = runCtl({ QStringLiteral("--json"), QStringLiteral("sessions") });
    QCOMPARE(json.status, 0);
    const QJsonArray rows = QJsonDocument::fromJson(json.out.toUtf8()).array();
    QCOMPARE(rows.size(), 1);
    // JSON has its own escaping, so after parsing the name must equal the announced one exactly,
    // control characters included.
    QCOMPARE(rows.first().toObject().value(QLatin1String("user")).toString(), name);
    QCOMPARE(daemon.stop(), 0);
}

// Lists the same two sessions, one logged in and one not, first as text and then as JSON, and
// checks that both forms name the same users.
void TestAgentCtl::sessionsListing()
{
    TestConfig config;
    Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    // With no session the output is empty: no heading and no "none" line that a script would have
    // to skip.
    QCOMPARE(runCtl({ QStringLiteral("sessions") }).out, QString());
    // Started before the clients connect, so its time is an upper bound for the age of both
    // sessions.
    QElapsedTimer connected;
    connected.start();
    SessionClient alice(daemon.ipcSocket(), config.dir() + QStringLiteral("/alice.events"));
    SessionClient anonymous(daemon.ipcSocket(), config.dir() + QStringLiteral("/anonymous.events"));
    QVERIFY(alice.waitReady() && anonymous.waitReady());
    alice.command(QStringLiteral("login alice"));
    QVERIFY(daemon.waitForLog(QStringLiteral("Login of user alice")));

    const CtlResult result = runCtl({ QStringLiteral("sessions") });
    QCOMPARE(result.status, 0);
    QStringList lines = result.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    lines.sort();
    QStringList users;
    for (const QString& line : lines) {
        // Splitting at single blanks gives the right columns only because no name here holds a
        // blank. An unknown value still takes its place, as "-" does for the user, so the count
        // stays 17.
        const QStringList fields = line.split(QLatin1Char(' '));
        QCOMPARE(fields.size(), 17);
        QCOMPARE(fields.at(1), QString::number(::geteuid()));
        users << fields.at(2);
        // Whole seconds since the session connected: no more than have passed here.
        bool isNumber = false;
        // The clock is read after the listing was made and both sides are cut to whole seconds: an
        // age of 900 ms lists as 0, and 1100 ms elapsed allows up to 1. An age rounded up could
        // fail.
        const qint64 seconds = fields.at(3).toLongLong(&isNumber);
        QVERIFY2(isNumber, qPrintable(line));
        QVERIFY2(seconds >= 0 && seconds <= connected.elapsed() / 1000, qPrintable(line));
    }
    users.sort();
    // "-" sorts before the letters. The extra parentheses keep the commas of the list from
    // splitting the macro's arguments.
    QCOMPARE(users, (QStringList { QStringLiteral("-"), QStringLiteral("alice") }));

    // The same rows as JSON: no user is null, agents are true.
    const CtlResult json = runCtl({ QStringLiteral("--json"), QStringLiteral("sessions") });
    QCOMPARE(json.status, 0);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json.out.toUtf8(), &error);
    QVERIFY2(error.error == QJsonParseError::NoError && document.isArray(), qPrintable(json.out));
    QCOMPARE(document.array().size(), 2);
    QStringList jsonUsers;
    for (const QJsonValue& value : document.array()) {
        // keys() returns the names sorted, so a field added to the listing has to go into the
        // expected list at its alphabetical place.
        const QJsonObject row = value.toObject();
        // Every field, null where unknown.
        QCOMPARE(row.keys(),
            (QStringList { QStringLiteral("agent"), QStringLiteral("display"), QStringLiteral("end_reason"),
                QStringLiteral("ends_at"), QStringLiteral("ends_in"), QStringLiteral("extensions_left"),
                QStringLiteral("extensions_used"), QStringLiteral("id"), QStringLiteral("idle_seconds"),
                QStringLiteral("locked_since"), QStringLiteral("logind_session"),
                QStringLiteral("remote_host"), QStringLiteral("seat"), QStringLiteral("seconds"),
                QStringLiteral("state"), QStringLiteral("uid"), QStringLiteral("user") }));
        // The default of -1 matters when the test runs as root: a missing uid read as 0 would pass
        // for root's.
        QCOMPARE(row.value(QLatin1String("uid")).toInt(-1), int(::geteuid()));
        QVERIFY(row.value(QLatin1String("id")).isDouble());
        QVERIFY(row.value(QLatin1String("seconds")).toInt(-1) >= 0);
        QCOMPARE(row.value(QLatin1String("agent")), QJsonValue(true));
        // Turns null into the "-" of the text listing so that the two lists can be compared. A
        // missing key is not null; it would give an empty string and fail.
        jsonUsers << (row.value(QLatin1String("user")).isNull()
                ? QStringLiteral("-")
                : row.value(QLatin1String("user")).toString());
    }
    jsonUsers.sort();
    QCOMPARE(jsonUsers, users);
    QCOMPARE(daemon.stop(), 0);
}

// --json: one JSON document, on one line, on standard output for every
// command and for errors, which keep their exit status. It may stand anywhere
// before the arguments (rows that hold it themselves); durations read as
// everywhere else.
void TestAgentCtl::json_data()
{
    // Rows without --json get it put in front by json(). A row that starts no service sets
    // "running" to false.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("running");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("expected"); // the whole document, or the "error" text it must contain

    QTest::newRow("message") << QStringList { QStringLiteral("message"), QStringLiteral("hello") } << true
                             << 0 << QStringLiteral(R"({"reached": 1, "skipped": 0})");
    QTest::newRow("script") << QStringList { QStringLiteral("script"), QStringLiteral("-") } << true << 0
                            << QStringLiteral(R"({"reached": 1, "skipped": 0})");
    // The only session is alice's. Finding nobody to reach is no error: the count is 0 and so is
    // the exit status.
    QTest::newRow("logoff, another user")
        << QStringList { QStringLiteral("logoff"), QStringLiteral("--user"), QStringLiteral("bob") } << true
        << 0 << QStringLiteral(R"({"reached": 0, "skipped": 0})");
    QTest::newRow("disconnect") << QStringList { QStringLiteral("disconnect") } << true << 0
                                << QStringLiteral(R"({"reached": 1, "skipped": 0})");
    QTest::newRow("policy") << QStringList { QStringLiteral("policy"), QStringLiteral("--idle"),
        QStringLiteral("60") }
                            << true << 0 << QStringLiteral(R"({"reached": 1, "skipped": 0})");
    // Cuts at every blank, so it suits only rows whose arguments hold none themselves.
    const auto words = [](const char* text) { return QString::fromUtf8(text).split(QLatin1Char(' ')); };
    QTest::newRow("policy in minutes, --json last")
        << words("policy --idle 30m --max-session 2h --json") << true << 0
        << QStringLiteral(R"({"reached": 1, "skipped": 0})");
    // No maximum is set in this test, yet the session counts as reached, since it is sent its
    // policy all the same.
    QTest::newRow("extend in minutes, --json after the command")
        << words("extend --json 10m") << true << 0 << QStringLiteral(R"({"reached": 1, "skipped": 0})");
    QTest::newRow("message, --json among the options")
        << words("message --level warning --json hello") << true << 0
        << QStringLiteral(R"({"reached": 1, "skipped": 0})");
    // The number is there but its unit is unknown, and the message must quote the argument as
    // typed. The service runs, so the status 2 comes from the arguments and not from a failed
    // connection.
    QTest::newRow("usage error, --json after the command")
        << words("policy --json --idle 30x") << true << 2
        << QStringLiteral("--idle needs a duration such as 900, 30m or 2h, not '30x'");
    QTest::newRow("usage error") << QStringList { QStringLiteral("policy") } << true << 2
                                 << QStringLiteral("policy needs --idle or --max-session");
    // No service is started for this row. Its status is 1, apart from the 2 of usage errors.
    QTest::newRow("service unreachable") << QStringList { QStringLiteral("sessions") } << false << 1
                                         << QStringLiteral("cannot reach the agent service");
}

void TestAgentCtl::json()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, running);
    QFETCH(int, status);
    QFETCH(QString, expected);

    TestConfig config;
    Daemon daemon(config);
    // Made only when the service runs. Declared after the daemon, it is destroyed before it.
    std::unique_ptr<SessionClient> alice;
    if (running) {
        QVERIFY2(daemon.start(), qPrintable(daemon.log()));
        alice
            = std::make_unique<SessionClient>(daemon.ipcSocket(), config.dir() + QStringLiteral("/a.events"));
        QVERIFY(alice->waitReady());
        alice->command(QStringLiteral("login alice"));
        QVERIFY(daemon.waitForLog(QStringLiteral("Login of user alice")));
    }
    // Rows that hold the option themselves test its position and must stay as they are.
    if (!arguments.contains(QStringLiteral("--json")))
        arguments.prepend(QStringLiteral("--json"));
    // Every row gets this input, but it is meant for the script row, which names standard input
    // with "-".
    const CtlResult result = runCtl(arguments, "echo hi\n");
    QCOMPARE(result.status, status);
    // One newline in all, and that at the end, means a single line; a document printed with
    // indentation would fail.
    QVERIFY2(result.out.endsWith(QLatin1Char('\n')) && result.out.count(QLatin1Char('\n')) == 1,
        qPrintable(result.out));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(result.out.toUtf8(), &error);
    QVERIFY2(error.error == QJsonParseError::NoError && document.isObject(), qPrintable(result.out));
    // On success the whole object must match, so an extra key fails too. On an error a part of the
    // text is enough, but the document must repeat the exit status.
    if (status == 0) {
        QCOMPARE(document.object(), QJsonDocument::fromJson(expected.toUtf8()).object());
    } else {
        QVERIFY2(document.object().value(QLatin1String("error")).toString().contains(expected),
            qPrintable(result.out));
        QCOMPARE(document.object().value(QLatin1String("status")).toInt(), status);
    }
    if (running)
        QCOMPARE(daemon.stop(), 0);
}

// The error column holds a part of the message, as usage() looks for it anywhere in the error
// output. Of the limit on --wait: 2147473 s are 2147473000 ms, which leaves 10647 ms below the
// largest int for the margin.
void TestAgentCtl::usage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");

    QTest::newRow("no command") << QStringList() << QStringLiteral("no command given");
    QTest::newRow("unknown command") << QStringList { QStringLiteral("reboot") }
                                     << QStringLiteral("unknown command 'reboot'");
    QTest::newRow("message without text")
        << QStringList { QStringLiteral("message") } << QStringLiteral("message needs one TEXT argument");
    QTest::newRow("unknown level") << QStringList { QStringLiteral("message"), QStringLiteral("--level"),
        QStringLiteral("fatal"), QStringLiteral("x") }
                                   << QStringLiteral("--level must be error, warning or info");
    QTest::newRow("--user without a value") << QStringList { QStringLiteral("logoff"),
        QStringLiteral("--user") } << QStringLiteral("--user needs a value");
    QTest::newRow("policy without limits")
        << QStringList { QStringLiteral("policy") } << QStringLiteral("policy needs --idle or --max-session");
    // Joined with "=", the -5 is clearly the value of --idle and cannot be read as an option, so
    // it is the sign that is refused.
    QTest::newRow("negative seconds") << QStringList { QStringLiteral("policy"), QStringLiteral("--idle=-5") }
                                      << QStringLiteral("--idle needs a duration");
    QTest::newRow("clear without a user") << QStringList { QStringLiteral("policy"),
        QStringLiteral("--clear") } << QStringLiteral("policy --clear needs --user or --group and no limits");
    QTest::newRow("show with a limit") << QStringList { QStringLiteral("policy"), QStringLiteral("--show"),
        QStringLiteral("--idle"), QStringLiteral("5") }
                                       << QStringLiteral("policy --show takes only --user");
    QTest::newRow("extend without seconds")
        << QStringList { QStringLiteral("extend") } << QStringLiteral("extend needs one DURATION argument");
    // Zero is refused here, while policy takes 0 for its limits, where it removes them.
    QTest::newRow("extend by nothing")
        << QStringList { QStringLiteral("extend"), QStringLiteral("0m") }
        << QStringLiteral("extend needs a duration above 0 such as 600, 10m or 1h, not '0m'");
    // The counterpart of the rows in json_data(): after "--" the word is an argument like any
    // other, and sessions takes none. The error therefore comes as plain text.
    QTest::newRow("--json after the end of the options")
        << QStringList { QStringLiteral("sessions"), QStringLiteral("--"), QStringLiteral("--json") }
        << QStringLiteral("sessions takes no argument '--json'");
    // The tool's own timeout (the wait and a margin, in milliseconds) must fit an int.
    QTest::newRow("a wait past the tool's timeout") << QStringList { QStringLiteral("message"),
        QStringLiteral("--ack"), QStringLiteral("--wait"), QStringLiteral("2147474"),
        QStringLiteral("x") } << QStringLiteral("--wait is at most 2147473 seconds (24 days), not '2147474'");
    QTest::newRow("option of another command")
        << QStringList { QStringLiteral("logoff"), QStringLiteral("--idle"), QStringLiteral("5") }
        << QStringLiteral("logoff takes no option --idle");
    // A script that cannot be read counts as a usage error with status 2, found before the service
    // is needed.
    QTest::newRow("script file missing")
        << QStringList { QStringLiteral("script"), QStringLiteral("/nonexistent/x.sh") }
        << QStringLiteral("cannot read the script /nonexistent/x.sh");
    const auto words = [](const char* text) { return QString::fromUtf8(text).split(QLatin1Char(' ')); };
    QTest::newRow("planned logoff in junk") << words(
        "logoff --in soon") << QStringLiteral("--in needs a duration above 0 such as 90s, 15m or 2h");
    QTest::newRow("planned logoff in nothing")
        << words("logoff --in 0m") << QStringLiteral("--in needs a duration");
    // The hour is out of range here and the minute in the next row, which must be refused and not
    // carried over to 13:00.
    QTest::newRow("planned logoff at 25:00") << words(
        "logoff --at 25:00") << QStringLiteral("--at needs a time HH:MM (00:00 to 23:59), not '25:00'");
    QTest::newRow("planned logoff at 12:60")
        << words("logoff --at 12:60") << QStringLiteral("--at needs a time");
    // One bad entry refuses the whole list, even though the 5m before it is valid.
    QTest::newRow("warnings of junk")
        << words("logoff --in 10m --warn 5m,junk") << QStringLiteral("--warn needs a list of durations");
    QTest::newRow("time and delay") << words("logoff --at 02:00 --in 5m")
                                    << QStringLiteral("logoff takes --at or --in, not both");
    // The three options share one message, so the next row finds the end of the same text for
    // --no-new-logins.
    QTest::newRow("warnings without a time") << words(
        "logoff --warn 5m") << QStringLiteral("--warn, --message and --no-new-logins need --at or --in");
    QTest::newRow("closed logins without a time")
        << words("logoff --no-new-logins") << QStringLiteral("need --at or --in");
    QTest::newRow("schedule for a user")
        << words("schedule --user alice") << QStringLiteral("schedule takes no option --user");
    QTest::newRow("cancel without an id")
        << words("schedule --cancel") << QStringLiteral("--cancel needs a value");
}

// No service is started. A tool that tried to connect first would end with 1, as in
// serviceUnreachable(), so the 2 shows that the arguments are checked before anything is sent.
void TestAgentCtl::usage()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);

    TestConfig config;
    const CtlResult result = runCtl(arguments);
    QCOMPARE(result.status, 2);
    QVERIFY2(result.err.contains(error), qPrintable(result.err));
    // Without --json an error leaves standard output empty, so a script reading it never takes the
    // message for data.
    QVERIFY(result.out.isEmpty());

    // Help is given before the options are checked: policy without a limit would otherwise be a
    // usage error. It goes to standard output with status 0.
    const CtlResult help = runCtl({ QStringLiteral("policy"), QStringLiteral("--help") });
    QCOMPARE(help.status, 0);
    QVERIFY(help.out.startsWith(QLatin1String("Usage: velmora-agentctl")));
}

void TestAgentCtl::serviceUnreachable()
{
    TestConfig config;
    const CtlResult result = runCtl({ QStringLiteral("sessions") });
    QCOMPARE(result.status, 1);
    // The message must name the socket's folder from this test's configuration, which shows that
    // the tool took its path from there although runCtl() is not handed the object.
    QVERIFY2(result.err.contains(QLatin1String("cannot reach the agent service at ") + config.socketDir()),
        qPrintable(result.err));
}

// Runs with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestAgentCtl)
#include "tst_service_agentctl.moc"
