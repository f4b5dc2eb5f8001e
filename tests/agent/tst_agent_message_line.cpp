// What the one message dialog shows and what waits behind it, step by step:
// messages without a confirmation replace each other, one that asks for a
// confirmation is never replaced, closed or lost before it is confirmed.
#include "MessageLine.h"

#include <QtTest>

namespace {

// a: an arriving message without confirmation, A: one with (its text is its
// id); c: close, k: confirm, r: reopen. After each step the current text
// ("-" when the dialog is closed), the waiting count and the missing
// confirmations, joined: "A1/0/1"; any other letter changes nothing.
QStringList run(const QString& steps)
{
    MessageLine line;
    QStringList states;
    int n = 0;
    for (const QChar step : steps) {
        ++n;
        if (step == QLatin1Char('a'))
            line.arrive({ QStringLiteral("t"), QStringLiteral("a%1").arg(n), {}, false });
        else if (step == QLatin1Char('A'))
            line.arrive({ QStringLiteral("t"), QStringLiteral("A%1").arg(n), QString::number(n), true });
        else if (step == QLatin1Char('2')) // the message of step 2 sent again
            line.arrive({ QStringLiteral("t"), QStringLiteral("A2 again"), QStringLiteral("2"), true });
        else if (step == QLatin1Char('c'))
            line.close();
        else if (step == QLatin1Char('k'))
            line.confirm();
        else if (step == QLatin1Char('r'))
            line.reopen();
        states << QStringLiteral("%1/%2/%3")
                      .arg(line.current() ? line.current()->text : QStringLiteral("-"))
                      .arg(line.waiting())
                      .arg(line.unconfirmed());
    }
    return states;
}

} // namespace

class TestMessageLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void steps_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QString>("states"); // after each step, blank-separated
        QTest::newRow("without confirmation: the later replaces, close ends it")
            << QStringLiteral("aac") << QStringLiteral("a1/0/0 a2/0/0 -/0/0");
        QTest::newRow("a later one waits behind a confirmation, then follows")
            << QStringLiteral("Aac") << QStringLiteral("A1/0/1 A1/1/1 a2/0/1");
        QTest::newRow("a confirmation replaces one without")
            << QStringLiteral("aA") << QStringLiteral("a1/0/0 A2/0/1");
        QTest::newRow("closed unconfirmed: pending, back with reopen, gone once confirmed")
            << QStringLiteral("Acrkr") << QStringLiteral("A1/0/1 -/0/1 A1/0/1 -/0/0 -/0/0");
        QTest::newRow("two to confirm come one after the other")
            << QStringLiteral("AAkk") << QStringLiteral("A1/0/1 A1/1/2 A2/0/1 -/0/0");
        QTest::newRow("reopen puts the closed ones before what is shown")
            << QStringLiteral("Acar") << QStringLiteral("A1/0/1 -/0/1 a3/0/1 A1/1/1");
        QTest::newRow("the same message again is not shown twice")
            << QStringLiteral("xA2") << QStringLiteral("-/0/0 A2/0/1 A2 again/0/1");
        QTest::newRow("the same message again after closing it comes back once")
            << QStringLiteral("xAc2") << QStringLiteral("-/0/0 A2/0/1 -/0/1 A2 again/0/1");
    }
    void steps()
    {
        QFETCH(QString, steps);
        QFETCH(QString, states);
        QCOMPARE(run(steps).join(QLatin1Char(' ')), states);
    }
};

QTEST_GUILESS_MAIN(TestMessageLine)
#include "tst_agent_message_line.moc"
