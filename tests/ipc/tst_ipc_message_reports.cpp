// The messages listing of the control link: the newest rows that fit one
// frame, the older ones counted, and a newest row too large alone cut to
// the sessions that fit; what the tool decodes is what the service meant.
#include "ipc/control/MessageReports.h"

#include <QTest>
#include <algorithm>

using namespace agent::control;

namespace {

MessageRow row(int id, int deliveries)
{
    MessageRow r;
    r.id = QString::number(id);
    r.time = QStringLiteral("2026-12-15T09:00:00.000Z");
    r.caller = QStringLiteral("root");
    r.callerUid = 0;
    r.level = QStringLiteral("info");
    r.text = QString(200, QLatin1Char('t'));
    for (int i = 0; i < deliveries; ++i)
        r.deliveries.append(DeliveryRow { i + 1, 1000, QStringLiteral("alice"), QStringLiteral("c1"),
            QStringLiteral("2026-12-15T09:00:01.000Z"), QString() });
    return r;
}

} // namespace

class TestIpcMessageReports : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void newestThatFit_data();
    void newestThatFit();
};

void TestIpcMessageReports::newestThatFit_data()
{
    QTest::addColumn<QList<int>>("deliveries"); // per row, oldest first
    QTest::addColumn<int>("fitting"); // the limit: what the newest ones take exactly; -1: a frame
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<qint64>("omitted");
    QTest::addColumn<bool>("newestCut");

    QTest::newRow("all fit") << QList<int> { 1, 2, 3 } << -1
                             << QStringList { QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3") }
                             << qint64(0) << false;
    QTest::newRow("older ones left out")
        << QList<int> { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } << 4
        << QStringList { QStringLiteral("7"), QStringLiteral("8"), QStringLiteral("9"), QStringLiteral("10") }
        << qint64(6) << false;
    // No older ones after a gap: what is left out is the oldest.
    QTest::newRow("a large older row ends it")
        << QList<int> { 0, 40, 0, 0 } << 3 << QStringList { QStringLiteral("3"), QStringLiteral("4") }
        << qint64(2) << false;
    QTest::newRow("the newest alone too large")
        << QList<int> { 0, 200 } << 0 << QStringList { QStringLiteral("2") } << qint64(1) << true;
    QTest::newRow("empty") << QList<int> {} << -1 << QStringList() << qint64(0) << false;
}

void TestIpcMessageReports::newestThatFit()
{
    QFETCH(QList<int>, deliveries);
    QFETCH(int, fitting);
    QFETCH(QStringList, ids);
    QFETCH(qint64, omitted);
    QFETCH(bool, newestCut);

    QList<MessageRow> rows;
    for (int i = 0; i < deliveries.size(); ++i)
        rows.append(row(i + 1, deliveries.at(i)));
    int limit = 1048576;
    if (fitting > 0) {
        // What the newest rows take, but the large one: room for an older
        // small row beyond it, which must not be shown after the gap.
        QList<MessageRow> newest = rows.mid(rows.size() - fitting);
        newest.erase(std::remove_if(newest.begin(), newest.end(),
                         [](const MessageRow& r) { return !r.deliveries.isEmpty(); }),
            newest.end());
        limit = MessagesReply { newest, 0, {} }.encode().size();
    } else if (fitting == 0) {
        limit = 4000;
    }
    const MessagesReply fitted = fitMessages(rows, limit);
    const QByteArray payload = fitted.encode();
    QVERIFY2(payload.size() <= limit, qPrintable(QString::number(payload.size())));

    const MessagesReply decoded = MessagesReply::decode(payload);
    QStringList got;
    for (const MessageRow& r : decoded.rows)
        got.append(r.id);
    QCOMPARE(got, ids);
    QCOMPARE(decoded.omitted, omitted);
    if (decoded.rows.isEmpty())
        return;
    const MessageRow& newest = decoded.rows.last();
    QCOMPARE(newest.deliveriesOmitted > 0, newestCut);
    QCOMPARE(newest.deliveries.size() + newest.deliveriesOmitted, qint64(deliveries.last()));
    if (newestCut)
        QVERIFY(!newest.deliveries.isEmpty());
}

QTEST_GUILESS_MAIN(TestIpcMessageReports)
#include "tst_ipc_message_reports.moc"
