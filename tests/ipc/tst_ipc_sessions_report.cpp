// The sessions reply within one frame: the rows that fit, the rest counted,
// whatever the rows hold; and its filters as the service reads them.
#include "ipc/control/SessionsReport.h"
#include "utils/Errors.h"

#include <QTest>

using agent::control::SessionRow;
using agent::control::SessionsQuery;
using agent::control::SessionsReply;

// Checks the sessions report by round trips through its own encoder and decoder, with no daemon or
// socket. One test builds numbered rows, encodes them under a byte limit and decodes the result,
// so a row is either returned or counted as omitted. The other sends the query filters through the
// same kind of trip, including an empty request and a state the decoder must refuse.
class TestIpcSessionsReport : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cutToTheFrame_data();
    void cutToTheFrame();
    void queryFields();
};

void TestIpcSessionsReport::cutToTheFrame_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("nameLength");
    QTest::addColumn<int>("limit");

    QTest::newRow("all fit") << 50 << 8 << 1048576;
    QTest::newRow("short rows, small frame") << 1000 << 8 << 4096;
    QTest::newRow("long names") << 300 << 2000 << 100000;
    // One 5000-character name already exceeds 1000 bytes, so the reply should hold no rows and
    // omit 3.
    QTest::newRow("not even one row") << 3 << 5000 << 1000;
}

void TestIpcSessionsReport::cutToTheFrame()
{
    QFETCH(int, rows);
    QFETCH(int, nameLength);
    QFETCH(int, limit);
    QList<SessionRow> all;
    for (int i = 0; i < rows; ++i) {
        SessionRow row;
        row.id = i;
        row.uid = 1000 + i;
        row.user = QString(nameLength, QLatin1Char('u'));
        row.state = QStringLiteral("idle");
        row.idleSeconds = 61;
        row.endsIn = 300;
        all.append(row);
    }
    const QByteArray encoded = SessionsReply::encodeWithin(all, limit);
    const SessionsReply reply = SessionsReply::decode(encoded);
    // The limit is waived for a reply without rows, since nothing is left to drop.
    QVERIFY2(encoded.size() <= limit || reply.rows.isEmpty(), qPrintable(QString::number(encoded.size())));
    QCOMPARE(reply.rows.size() + reply.omitted, qint64(rows));
    // The first rows are kept, in order, whole.
    for (int i = 0; i < reply.rows.size(); ++i) {
        QCOMPARE(reply.rows.at(i).id, qint64(i));
        QCOMPARE(reply.rows.at(i).idleSeconds, std::optional<qint64>(61));
    }
    // Nearly full: one more row would not have fitted.
    if (reply.omitted > 0 && !reply.rows.isEmpty()) {
        // An omitted count above zero means another row exists, so taking one more stays within
        // the list.
        SessionsReply more { all.mid(0, reply.rows.size() + 1), 0 };
        // The 64 bytes are slack: with a limit of 4096, the longer reply must exceed 4032.
        QVERIFY(more.encode().size() > limit - 64);
    }
}

void TestIpcSessionsReport::queryFields()
{
    SessionsQuery query { QStringLiteral("alice"), QStringLiteral("students"), QStringLiteral("no-agent"),
        900 };
    const SessionsQuery back = SessionsQuery::decode(query.encode());
    QCOMPARE(back.user, query.user);
    QCOMPARE(back.group, query.group);
    QCOMPARE(back.state, query.state);
    QCOMPARE(back.endingWithin, qint64(900));
    QVERIFY(SessionsQuery::decode({}).isEmpty()); // an older tool's empty request
    query.state = QStringLiteral("asleep");
    // An unknown state must raise an error, not pass as a filter.
    QVERIFY_EXCEPTION_THROWN(SessionsQuery::decode(query.encode()), agent::AgentError);
}

QTEST_GUILESS_MAIN(TestIpcSessionsReport)
#include "tst_ipc_sessions_report.moc"
