// What the tray agent tells the service of its user: a report on each
// change of state (idle past a minute, back, locked, unlocked), nothing
// while the state stays, whatever the tick.
#include "UserStateTracker.h"
#include "ipc/pickle/Pickle.h"
#include "utils/Errors.h"
#include "utils/IdleHold.h"

#include <QRegularExpression>
#include <QTest>
#include <QVariantMap>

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
    void holdOnTheWire_data();
    void holdOnTheWire();
};

void TestAgentUserState::reportsChangesOnly_data()
{
    // Readings, one per tick: idle seconds, "L" for a locked screen, "H" for
    // an idle inhibitor the agent sees holding; the reports expected: "-"
    // for none, else the state, its idle seconds and "held" with a hold.
    QTest::addColumn<QStringList>("readings");
    QTest::addColumn<QStringList>("reports");

    QTest::newRow("active user: nothing at all") << list("0,4,59") << list("-,-,-");
    QTest::newRow("idle past a minute, once, then back")
        << list("55,60,65,120,2") << list("-,idle 60,-,-,active");
    QTest::newRow("locked and unlocked") << list("10,L15,L20,3") << list("-,locked 15,-,active");
    QTest::newRow("idle, then locked while idle") << list("61,L70,0") << list("idle 61,locked 70,active");
    QTest::newRow("a hold starting and ending is a change")
        << list("10,H12,H30,H61,H70,80") << list("-,active held,-,idle 61 held,-,idle 80");
    QTest::newRow("a new link hears of a hold again") << list("H5,H6") << list("active held,-");
}

void TestAgentUserState::reportsChangesOnly()
{
    QFETCH(QStringList, readings);
    QFETCH(QStringList, reports);
    UserStateTracker tracker;
    for (int i = 0; i < readings.size(); ++i) {
        QString reading = readings.at(i);
        const bool locked = reading.startsWith(QLatin1Char('L'));
        std::optional<agent::StateReport::Hold> hold;
        if (reading.startsWith(QLatin1Char('H')))
            hold = agent::StateReport::Hold { QStringLiteral("screensaver"), QStringLiteral("a call"), {} };
        const std::optional<agent::StateReport> report = tracker.reading(
            reading.remove(QRegularExpression(QStringLiteral("[LH]"))).toDouble(), locked, hold);
        QString text = QStringLiteral("-");
        if (report) {
            text = agent::StateReport::stateName(report->state);
            if (report->idleSeconds)
                text += QLatin1Char(' ') + QString::number(*report->idleSeconds);
            if (report->hold)
                text += QStringLiteral(" held");
        }
        QCOMPARE(text, reports.at(i));
    }
    // A new link: the service counts the user active, so an idle user is told again.
    if (readings.size() > 1 && readings.at(1) == QLatin1String("60")) {
        tracker.reading(70);
        tracker.reset();
        QVERIFY(tracker.reading(75));
    }
    if (readings.constFirst().startsWith(QLatin1Char('H'))) {
        tracker.reset();
        const std::optional<agent::StateReport> again = tracker.reading(7, false,
            agent::StateReport::Hold { QStringLiteral("screensaver"), QStringLiteral("a call"), {} });
        QVERIFY(again && again->hold);
    }
}

void TestAgentUserState::holdOnTheWire_data()
{
    // The hold as another peer may send it; error: the report is refused.
    QTest::addColumn<QVariant>("hold");
    QTest::addColumn<bool>("error");
    QTest::addColumn<QString>("who"); // as read

    const auto hold = [](const QVariant& source, const QVariant& who) {
        return QVariant(QVariantMap { { QStringLiteral("source"), source }, { QStringLiteral("who"), who } });
    };
    const QString longWho = QStringLiteral("\x1b") + QString(1000, QLatin1Char('w'));
    QTest::newRow("session manager") << hold(QStringLiteral("session-manager"), QStringLiteral("Call"))
                                     << false << QStringLiteral("Call");
    QTest::newRow("any length: cut") << hold(QStringLiteral("screensaver"),
        longWho) << false << longWho.left(agent::IdleHold::kHolderTextMax) + QStringLiteral("\u2026");
    QTest::newRow("another source") << hold(QStringLiteral("x"), QStringLiteral("Call")) << true << QString();
    QTest::newRow("who no text") << hold(QStringLiteral("logind"), 5) << true << QString();
    QTest::newRow("no mapping") << QVariant(true) << true << QString();
}

// The service reads what any local peer sends: a hold of another shape is no
// report, its texts of any length are cut.
void TestAgentUserState::holdOnTheWire()
{
    QFETCH(QVariant, hold);
    QFETCH(bool, error);
    QFETCH(QString, who);
    const QByteArray payload = agent::pickle::dumps({ { QStringLiteral("state"), QStringLiteral("idle") },
        { QStringLiteral("idle"), 70 }, { QStringLiteral("hold"), hold } });
    try {
        const agent::StateReport report = agent::StateReport::decode(payload);
        QVERIFY(!error);
        QVERIFY(report.hold);
        QCOMPARE(report.hold->who, who);
        QCOMPARE(agent::StateReport::decode(report.encode()), report);
    } catch (const agent::AgentError&) {
        QVERIFY(error);
    }
}

QTEST_GUILESS_MAIN(TestAgentUserState)
#include "tst_agent_user_state.moc"
