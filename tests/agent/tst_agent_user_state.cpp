// What the tray agent tells the service of its user: a report on each
// change of state (idle past a minute, back, locked, unlocked), nothing
// while the state stays, whatever the tick.
#include "UserStateTracker.h"

#include <QTest>

namespace {

// "a,b,c" as a list: the tables stay one line a case.
QStringList list(const char* items)
{
    return QString::fromLatin1(items).split(QLatin1Char(','));
}

} // namespace

class TestAgentUserState : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reportsChangesOnly_data();
    void reportsChangesOnly();
};

void TestAgentUserState::reportsChangesOnly_data()
{
    // Readings, one per tick: idle seconds, "L" for a locked screen; the
    // reports expected: "-" for none, else the state and its idle seconds.
    QTest::addColumn<QStringList>("readings");
    QTest::addColumn<QStringList>("reports");

    QTest::newRow("active user: nothing at all") << list("0,4,59") << list("-,-,-");
    QTest::newRow("idle past a minute, once, then back")
        << list("55,60,65,120,2") << list("-,idle 60,-,-,active");
    QTest::newRow("locked and unlocked") << list("10,L15,L20,3") << list("-,locked 15,-,active");
    QTest::newRow("idle, then locked while idle") << list("61,L70,0") << list("idle 61,locked 70,active");
}

void TestAgentUserState::reportsChangesOnly()
{
    QFETCH(QStringList, readings);
    QFETCH(QStringList, reports);
    UserStateTracker tracker;
    for (int i = 0; i < readings.size(); ++i) {
        QString reading = readings.at(i);
        const bool locked = reading.startsWith(QLatin1Char('L'));
        const std::optional<agent::StateReport> report
            = tracker.reading(reading.remove(QLatin1Char('L')).toDouble(), locked);
        QString text = QStringLiteral("-");
        if (report) {
            text = agent::StateReport::stateName(report->state);
            if (report->idleSeconds)
                text += QLatin1Char(' ') + QString::number(*report->idleSeconds);
        }
        QCOMPARE(text, reports.at(i));
    }
    // A new link: the service counts the user active, so an idle user is told again.
    if (readings.size() > 1 && readings.at(1) == QLatin1String("60")) {
        tracker.reading(70);
        tracker.reset();
        QVERIFY(tracker.reading(75));
    }
}

QTEST_GUILESS_MAIN(TestAgentUserState)
#include "tst_agent_user_state.moc"
