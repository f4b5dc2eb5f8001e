// A message that must be read, as the admin and the user meet it: the real
// service, the real tray agent on the test desktop and velmora-agentctl
// waiting for the confirmation. The user's keys and click reach the dialog
// through the X server (xdotool).
#include "AgentProcess.h"
#include "Daemon.h"
#include "TestConfig.h"
#include "XPointer.h"
#include "operations/Operations.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using service_test::Daemon;
using service_test::runCtl;

namespace {

// The visible message dialog's window, "" when none is shown.
QString dialogWindow()
{
    return service_test::visibleWindow(QStringLiteral("^Information$"));
}

// The confirmation for the message with this id, as the history has it.
QString confirmedAt(const QString& id)
{
    const QJsonArray messages = QJsonDocument::fromJson(
        runCtl({ QStringLiteral("--json"), QStringLiteral("messages") }).out.toUtf8())
                                    .array();
    for (const QJsonValue& message : messages) {
        const QJsonObject m = message.toObject();
        if (m.value(QLatin1String("id")).toString() == id) {
            const QJsonArray deliveries = m.value(QLatin1String("deliveries")).toArray();
            return deliveries.isEmpty()
                ? QStringLiteral("not delivered")
                : deliveries.first().toObject().value(QLatin1String("confirmed")).toString();
        }
    }
    return QStringLiteral("no such message");
}

} // namespace

class TestMessageAckOnTheDesktop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs the test desktop (scripts/test-desktop.sh)");
    }

    void keysDoNotConfirmAClickDoes()
    {
        TestConfig config({ QStringLiteral("LOG_LEVEL = debug") });
        Daemon daemon(config);
        QVERIFY2(daemon.start(), qPrintable(daemon.log()));
        const QString user = agent::operations().getCurrentUser();
        AgentProcess agent;
        QVERIFY2(daemon.waitForLog(QStringLiteral("Login of user ") + user, 15000),
            qPrintable(daemon.log() + agent.log()));

        // Return and Enter typed into the dialog leave it open and
        // unconfirmed; Escape closes it, still unconfirmed.
        QCOMPARE(
            runCtl({ QStringLiteral("message"), QStringLiteral("--ack"), QStringLiteral("First") }).status,
            0);
        QVERIFY2(
            agent.waitForLog(QStringLiteral("Displaying message: First"), 10000), qPrintable(agent.log()));
        QString window;
        QTRY_VERIFY_WITH_TIMEOUT(!(window = dialogWindow()).isEmpty(), 5000);
        QCOMPARE(QProcess::execute(QStringLiteral("xdotool"),
                     { QStringLiteral("windowfocus"), QStringLiteral("--sync"), window }),
            0);
        for (const char* key : { "Return", "KP_Enter" })
            QProcess::execute(QStringLiteral("xdotool"), { QStringLiteral("key"), QLatin1String(key) });
        QTest::qWait(500);
        QVERIFY(!dialogWindow().isEmpty());
        QProcess::execute(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("Escape") });
        QTRY_VERIFY_WITH_TIMEOUT(dialogWindow().isEmpty(), 5000);
        QCOMPARE(confirmedAt(QStringLiteral("1")), QString());

        // The admin waits; the user clicks the confirmation.
        QProcess ctl;
        QElapsedTimer sinceSend;
        sinceSend.start();
        ctl.start(service_test::binary(QStringLiteral("velmora-agentctl")),
            { QStringLiteral("message"), QStringLiteral("--ack"), QStringLiteral("--wait"),
                QStringLiteral("20"), QStringLiteral("Second") });
        QVERIFY2(
            agent.waitForLog(QStringLiteral("Displaying message: Second"), 10000), qPrintable(agent.log()));
        QTRY_VERIFY_WITH_TIMEOUT(!(window = dialogWindow()).isEmpty(), 5000);
        const QSize size = service_test::windowSize(window);
        QVERIFY(!size.isEmpty());
        // The button opens the bottom row, at its left.
        QElapsedTimer sinceClick;
        sinceClick.start();
        QVERIFY(service_test::clickAt(window, 40, size.height() - 24));
        QVERIFY2(ctl.waitForFinished(10000), qPrintable(agent.log() + daemon.log()));
        qInfo("the admin's wait ended %lld ms after the click (%lld ms after sending)", sinceClick.elapsed(),
            sinceSend.elapsed());
        QCOMPARE(ctl.exitCode(), 0);
        QCOMPARE(
            QString::fromUtf8(ctl.readAllStandardOutput()), QStringLiteral("Confirmed by 1 session(s)\n"));
        QVERIFY(!confirmedAt(QStringLiteral("2")).isEmpty());
        QCOMPARE(confirmedAt(QStringLiteral("1")), QString());
        QTRY_VERIFY_WITH_TIMEOUT(dialogWindow().isEmpty(), 5000);

        agent.process().terminate();
        QVERIFY(agent.finish(10000));
    }
};

QTEST_GUILESS_MAIN(TestMessageAckOnTheDesktop)
#include "tst_endtoend_message_ack.moc"
