// The IPC server's rules on their own, on a clock the test moves: who gets a
// place (ConnectionAdmission), what each uid may still spend (UidBudgets) and
// whose turn it is (TurnQueue). The sockets around them are tst_ipc_server's.
#include "FakeClock.h"
#include "ipc/server/ConnectionAdmission.h"
#include "ipc/server/TurnQueue.h"
#include "ipc/server/UidBudgets.h"

#include <QTest>

using agent::ConnectionAdmission;
using agent::TurnQueue;
using agent::UidBudgets;
using Verdict = ConnectionAdmission::Verdict;

Q_DECLARE_METATYPE(Verdict)

class TestIpcServerRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void admission_data();
    void admission();
    void fittedToOpenFiles_data();
    void fittedToOpenFiles();
    void requestBudget();
    void connectionBudget_data();
    void connectionBudget();
    void inputBudget_data();
    void inputBudget();
    void uidForgottenOnlyWhenFull();
    void retryInterval_data();
    void retryInterval();
    void turns();
};

// 100 places, 10 per uid, the last 20 kept.
void TestIpcServerRules::admission_data()
{
    QTest::addColumn<int>("open");
    QTest::addColumn<int>("held");
    QTest::addColumn<bool>("preferred");
    QTest::addColumn<Verdict>("verdict");
    QTest::addColumn<bool>("asked"); // whether preferred was looked up
    QTest::newRow("room") << 10 << 3 << false << Verdict::Admitted << false;
    QTest::newRow("last free place") << 79 << 9 << false << Verdict::Admitted << false;
    QTest::newRow("uid at its cap") << 10 << 10 << true << Verdict::UidAtItsCap << false;
    QTest::newRow("kept place, preferred newcomer") << 80 << 0 << true << Verdict::Admitted << true;
    QTest::newRow("kept place, newcomer not preferred") << 80 << 0 << false << Verdict::PlacesKept << true;
    QTest::newRow("kept place, preferred with one") << 99 << 1 << true << Verdict::PlacesKept << false;
    QTest::newRow("full") << 100 << 0 << true << Verdict::AllPlacesTaken << false;
    QTest::newRow("full and uid at its cap") << 100 << 10 << true << Verdict::AllPlacesTaken << false;
}

void TestIpcServerRules::admission()
{
    QFETCH(int, open);
    QFETCH(int, held);
    QFETCH(bool, preferred);
    QFETCH(Verdict, verdict);
    QFETCH(bool, asked);
    const ConnectionAdmission admission({ 100, 10, 20 });
    bool lookedUp = false;
    QCOMPARE(admission.decide(open, held,
                 [&] {
                     lookedUp = true;
                     return preferred;
                 }),
        verdict);
    QCOMPARE(lookedUp, asked);
    QCOMPARE(admission.crowded(open), open >= 80);
}

void TestIpcServerRules::fittedToOpenFiles_data()
{
    QTest::addColumn<int>("reserved");
    QTest::addColumn<quint64>("openFiles");
    QTest::addColumn<int>("maxClients");
    QTest::addColumn<int>("perUid");
    QTest::addColumn<int>("reservedAfter");
    QTest::newRow("fits") << -1 << quint64(1 << 20) << 4096 << 64 << -1;
    QTest::newRow("exactly with the margin") << -1 << quint64(4096 + 64) << 4096 << 64 << -1;
    QTest::newRow("1024: the margin kept") << -1 << quint64(1024) << 960 << 64 << -1;
    QTest::newRow("small limit: half") << -1 << quint64(100) << 50 << 12 << -1;
    QTest::newRow("reserved cut to half") << 3000 << quint64(1024) << 960 << 64 << 480;
    QTest::newRow("one descriptor") << -1 << quint64(1) << 1 << 1 << -1;
}

void TestIpcServerRules::fittedToOpenFiles()
{
    QFETCH(int, reserved);
    QFETCH(quint64, openFiles);
    QFETCH(int, maxClients);
    QFETCH(int, perUid);
    QFETCH(int, reservedAfter);
    const ConnectionAdmission::Caps fitted
        = ConnectionAdmission::fittedToOpenFiles({ 4096, 64, reserved }, openFiles);
    QCOMPARE(fitted.maxClients, maxClients);
    QCOMPARE(fitted.maxClientsPerUid, perUid);
    QCOMPARE(fitted.reservedClients, reservedAfter);
}

// A burst, then the rate; one uid's spending leaves another's alone, and
// connecting again earns nothing.
void TestIpcServerRules::requestBudget()
{
    FakeClock clock;
    UidBudgets budgets({ 100, 5, 10, 3, 1000, 100 }, &clock);
    budgets.connected(1000);
    for (int i = 0; i < 5; ++i)
        QVERIFY(budgets.takeRequest(1000));
    QVERIFY(!budgets.takeRequest(1000));
    QVERIFY(budgets.takeRequest(1001));
    budgets.disconnected(1000, 0);
    budgets.connected(1000);
    QVERIFY(!budgets.takeRequest(1000));
    clock.advance(0.009);
    QVERIFY(!budgets.takeRequest(1000));
    clock.advance(0.001);
    QVERIFY(budgets.takeRequest(1000));
    QVERIFY(!budgets.takeRequest(1000));
    // Root's requests are metered like anyone's.
    for (int i = 0; i < 5; ++i)
        QVERIFY(budgets.takeRequest(0));
    QVERIFY(!budgets.takeRequest(0));
}

void TestIpcServerRules::connectionBudget_data()
{
    QTest::addColumn<uint>("uid");
    QTest::addColumn<int>("granted"); // of 10 at once
    QTest::newRow("a user: the burst") << 1000u << 3;
    QTest::newRow("root: not metered") << 0u << 10;
}

void TestIpcServerRules::connectionBudget()
{
    QFETCH(uint, uid);
    QFETCH(int, granted);
    FakeClock clock;
    UidBudgets budgets({ 100, 5, 10, 3, 1000, 100 }, &clock);
    int taken = 0;
    for (int i = 0; i < 10; ++i)
        taken += budgets.takeConnection(uid) ? 1 : 0;
    QCOMPARE(taken, granted);
    clock.advance(0.1);
    QVERIFY(budgets.takeConnection(uid));
}

// Everyone's budget 1000 bytes, one uid's 600.
void TestIpcServerRules::inputBudget_data()
{
    QTest::addColumn<qint64>("first"); // uid 1000's charge
    QTest::addColumn<qint64>("second"); // then uid 1001's
    QTest::addColumn<bool>("firstFits");
    QTest::addColumn<bool>("secondFits");
    QTest::newRow("both fit") << qint64(500) << qint64(500) << true << true;
    QTest::newRow("one uid past its part") << qint64(601) << qint64(0) << false << true;
    QTest::newRow("all past everyone's") << qint64(600) << qint64(401) << true << false;
    QTest::newRow("uncharged always fits") << qint64(600) << qint64(0) << true << true;
}

void TestIpcServerRules::inputBudget()
{
    QFETCH(qint64, first);
    QFETCH(qint64, second);
    QFETCH(bool, firstFits);
    QFETCH(bool, secondFits);
    FakeClock clock;
    UidBudgets budgets({ 100, 5, 10, 3, 1000, 600 }, &clock);
    budgets.connected(1000);
    budgets.connected(1001);
    QCOMPARE(budgets.recharge(1000, 0, first), firstFits);
    QCOMPARE(budgets.recharge(1001, 0, second), secondFits);
    QCOMPARE(budgets.input(), first + second);
    // A charge that shrinks gives its bytes back, and a closed connection all of them.
    QVERIFY(budgets.recharge(1000, first, 0));
    budgets.disconnected(1001, second);
    QCOMPARE(budgets.input(), 0);
    QCOMPARE(budgets.input(1001), 0);
}

void TestIpcServerRules::uidForgottenOnlyWhenFull()
{
    FakeClock clock;
    UidBudgets budgets({ 100, 5, 10, 3, 1000, 100 }, &clock);
    budgets.connected(1000);
    budgets.takeConnection(1000);
    budgets.takeRequest(1000);
    budgets.forgetIdle();
    QVERIFY(!budgets.empty()); // connected
    budgets.disconnected(1000, 0);
    budgets.forgetIdle();
    QVERIFY(!budgets.empty()); // the connection token comes back in 0.1 s
    clock.advance(0.099);
    budgets.forgetIdle();
    QVERIFY(!budgets.empty());
    clock.advance(0.001);
    budgets.forgetIdle();
    QVERIFY(budgets.empty());
}

void TestIpcServerRules::retryInterval_data()
{
    QTest::addColumn<int>("perSecond");
    QTest::addColumn<int>("intervalMs");
    QTest::newRow("100/s: a token's time") << 100 << 10;
    QTest::newRow("slow rate: ten times a second") << 1 << 100;
    QTest::newRow("none: ten times a second") << 0 << 100;
    QTest::newRow("fast rate: at least 1 ms") << 5000 << 1;
}

void TestIpcServerRules::retryInterval()
{
    QFETCH(int, perSecond);
    QFETCH(int, intervalMs);
    QCOMPARE(UidBudgets::retryIntervalMs(perSecond), intervalMs);
}

// One turn a run for each connection waiting at its start; one posted run
// however many wait; a connection queued during the run waits for the next.
void TestIpcServerRules::turns()
{
    TurnQueue queue;
    QVERIFY(queue.add(1)); // post a run
    QVERIFY(!queue.add(2)); // one is posted
    QVERIFY(!queue.add(1)); // waits already
    const std::vector<TurnQueue::Id> run = queue.takeRun();
    QCOMPARE(run, (std::vector<TurnQueue::Id> { 1, 2 }));
    queue.begin(1);
    QVERIFY(queue.add(1)); // its turn had frames left: the next run
    QVERIFY(!queue.add(2)); // its turn has not begun yet: still waits
    queue.begin(2);
    QCOMPARE(queue.takeRun(), (std::vector<TurnQueue::Id> { 1 }));
    // A connection closed before its turn is no longer waiting: it may be
    // queued again (the run skips what is gone).
    QVERIFY(queue.add(3));
    queue.begin(3);
    QVERIFY(!queue.isWaiting(3));
    QCOMPARE(queue.takeRun(), (std::vector<TurnQueue::Id> { 3 }));
    QVERIFY(queue.add(3));
}

QTEST_GUILESS_MAIN(TestIpcServerRules)
#include "tst_ipc_server_rules.moc"
