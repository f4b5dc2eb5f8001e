// A message that must be read, as the admin and the user meet it: the real
// service, the real tray agent on the test desktop and velmora-agentctl
// waiting for the confirmation. The user's keys and click reach the dialog
// through the X server (xdotool).
#include "AgentProcess.h"
#include "Daemon.h"
#include "FakeLogindProcess.h"
#include "TestConfig.h"
#include "XPointer.h"
#include "operations/Operations.h"

#include <QApplication>
#include <QClipboard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using service_test::Daemon;
using service_test::runCtl;

namespace {

// The visible message dialog's window, "" when none is shown.
QString dialogWindow()
{
    return service_test::visibleWindow(QStringLiteral("^Information$"));
}

// The confirmation for the message with this id, as the history has it
// for its latest delivery.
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
                : deliveries.last().toObject().value(QLatin1String("confirmed")).toString();
        }
    }
    return QStringLiteral("no such message");
}

// The text the dialog shows, read back as a user would: focus it, select
// all, copy (the test's own clipboard reads the X selection).
QString dialogText(const QString& window)
{
    QGuiApplication::clipboard()->clear();
    if (QProcess::execute(
            QStringLiteral("xdotool"), { QStringLiteral("windowfocus"), QStringLiteral("--sync"), window })
        != 0)
        return QStringLiteral("(no focus)");
    QProcess::execute(QStringLiteral("xdotool"),
        { QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("ctrl+c") });
    QDeadlineTimer deadline(5000);
    QString text;
    while ((text = QGuiApplication::clipboard()->text()).isEmpty() && !deadline.hasExpired())
        QTest::qWait(50);
    return text;
}

// A picture of the desktop for the report, where VELMORA_TEST_SCREENSHOTS names a folder.
void screenshot(const QString& name)
{
    const QString dir = qEnvironmentVariable("VELMORA_TEST_SCREENSHOTS");
    if (!dir.isEmpty())
        QProcess::execute(QStringLiteral("import"),
            { QStringLiteral("-window"), QStringLiteral("root"),
                dir + QLatin1Char('/') + name + QStringLiteral(".png") });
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

    // A kept message that asks for a confirmation, with a long address in it:
    // every character reads back from the dialog; a later message waits
    // behind it; closed unconfirmed it stays pending, and the next agent of
    // the user (a new login) shows it again until the click confirms it.
    void neverLostAndEveryCharacterShown()
    {
        // Two logins of the user, each a logind session of its own (a kept
        // message comes once per logind session): the agents started while
        // the test's process is bound to 7, then to 8, are in that session.
        const QString user = agent::operations().getCurrentUser();
        FakeLogindProcess logind({ QStringLiteral("--no-default-sessions") });
        QVERIFY(logind.ready());
        QVERIFY(logind.addSession(QStringLiteral("7"), ::getuid(), user));
        QVERIFY(logind.addSession(QStringLiteral("8"), ::getuid(), user));
        TestConfig config({ QStringLiteral("LOG_LEVEL = debug") });
        Daemon daemon(config);
        QVERIFY2(daemon.start(), qPrintable(daemon.log()));
        const QString text = QStringLiteral("Maintenance tonight, details: https://intranet.example.org/")
            + QString(160, QLatin1Char('x')) + QStringLiteral("/plan.html\nand\n")
            + QString(120, QLatin1Char('W'));
        // The desktop's default browser, as xdg-open finds it: the user's own
        // handler of https in mimeapps.list (it comes before any browser the
        // machine has installed), and $BROWSER behind it.
        QTemporaryDir home;
        const QString opened = home.filePath(QStringLiteral("opened"));
        const QString browser = home.filePath(QStringLiteral("browser"));
        {
            QFile script(browser);
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write(QStringLiteral("#!/bin/sh\necho \"$1\" >>'%1'\n").arg(opened).toUtf8());
        }
        QFile::setPermissions(
            browser, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY(QDir(home.path()).mkpath(QStringLiteral("applications")));
        {
            QFile entry(home.filePath(QStringLiteral("applications/velmora-test-browser.desktop")));
            QVERIFY(entry.open(QIODevice::WriteOnly));
            entry.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Test browser\nExec=%1 %u\n"
                                       "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
                            .arg(browser)
                            .toUtf8());
            QFile defaults(home.filePath(QStringLiteral("mimeapps.list")));
            QVERIFY(defaults.open(QIODevice::WriteOnly));
            defaults.write("[Default Applications]\nx-scheme-handler/https=velmora-test-browser.desktop\n"
                           "x-scheme-handler/http=velmora-test-browser.desktop\n");
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("BROWSER"), browser);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.path());
        env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        {
            QVERIFY(logind.bindPid(QCoreApplication::applicationPid(), QStringLiteral("7")));
            AgentProcess agent({}, env);
            QVERIFY2(daemon.waitForLog(QStringLiteral("Login of user ") + user, 15000),
                qPrintable(daemon.log() + agent.log()));
            QCOMPARE(runCtl({ QStringLiteral("message"), QStringLiteral("--ack"), QStringLiteral("--keep"),
                                QStringLiteral("1h"), text })
                         .status,
                0);
            QString window;
            QTRY_VERIFY_WITH_TIMEOUT(!(window = dialogWindow()).isEmpty(), 10000);
            screenshot(QStringLiteral("message-long-link"));
            QCOMPARE(dialogText(window), text);
            // A click on the address (its first line, right of "details: ")
            // opens it in the browser.
            // On a loaded machine the window manager may still be placing the
            // dialog when the first click comes: click again until the browser
            // runs, and read the first address it was given.
            bool browsed = false;
            for (int click = 0; click < 4 && !browsed; ++click) {
                QVERIFY(service_test::clickAt(window, 260, 24));
                browsed = QTest::qWaitFor([&] { return QFile::exists(opened); }, 5000);
            }
            QVERIFY2(browsed, qPrintable(agent.log()));
            QFile seen(opened);
            QVERIFY(seen.open(QIODevice::ReadOnly));
            QCOMPARE(QString::fromUtf8(seen.readLine()).trimmed(),
                QStringLiteral("https://intranet.example.org/") + QString(160, QLatin1Char('x'))
                    + QStringLiteral("/plan.html"));

            QCOMPARE(runCtl({ QStringLiteral("message"), QStringLiteral("Later news") }).status, 0);
            QVERIFY2(agent.waitForLog(QStringLiteral("Displaying message: Later news"), 10000),
                qPrintable(agent.log()));
            // Selected by the last reading: clear it for the picture.
            service_test::clickAt(window, 60, 30);
            screenshot(QStringLiteral("message-one-more"));
            QCOMPARE(dialogText(window), text);
            QProcess::execute(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("Escape") });
            QTRY_COMPARE_WITH_TIMEOUT(dialogText(dialogWindow()), QStringLiteral("Later news"), 5000);
            QProcess::execute(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("Escape") });
            QTRY_VERIFY_WITH_TIMEOUT(dialogWindow().isEmpty(), 5000);
            QCOMPARE(confirmedAt(QStringLiteral("1")), QString());
            agent.process().terminate();
            QVERIFY(agent.finish(10000));
        }

        // The user's next session: the kept message comes again.
        QVERIFY(logind.bindPid(QCoreApplication::applicationPid(), QStringLiteral("8")));
        AgentProcess again({}, env);
        QString window;
        QTRY_VERIFY_WITH_TIMEOUT(!(window = dialogWindow()).isEmpty(), 15000);
        QCOMPARE(dialogText(window), text);
        const QSize size = service_test::windowSize(window);
        QVERIFY(service_test::clickAt(window, 40, size.height() - 24));
        QTRY_VERIFY_WITH_TIMEOUT(!confirmedAt(QStringLiteral("1")).isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(dialogWindow().isEmpty(), 5000);
        again.process().terminate();
        QVERIFY(again.finish(10000));
    }

    // The service's planned-logoff notices reach a German session in German
    // (built by the agent from the notice's fields), the admin's words as
    // written below them; the cancellation replaces the warning in place.
    void plannedLogoffInTheUsersLanguage()
    {
        TestConfig config({ QStringLiteral("LOG_LEVEL = debug") });
        Daemon daemon(config);
        QVERIFY2(daemon.start(), qPrintable(daemon.log()));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LANG"), QStringLiteral("de_DE.UTF-8"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8"));
        env.remove(QStringLiteral("LANGUAGE"));
        AgentProcess agent({}, env);
        QVERIFY2(
            daemon.waitForLog(QStringLiteral("Login of user ") + agent::operations().getCurrentUser(), 15000),
            qPrintable(daemon.log() + agent.log()));
        QCOMPARE(runCtl({ QStringLiteral("logoff"), QStringLiteral("--in"), QStringLiteral("10m"),
                            QStringLiteral("--warn"), QStringLiteral("10m"), QStringLiteral("--message"),
                            QStringLiteral("Wartung des Servers") })
                     .status,
            0);
        QString window;
        QTRY_VERIFY_WITH_TIMEOUT(
            !(window = service_test::visibleWindow(QStringLiteral("^Warnung$"))).isEmpty(), 10000);
        const QRegularExpression warning(
            QStringLiteral("^Diese Sitzung wird um [0-9:]+ \\(in (9|10) Minuten\\) wegen einer geplanten "
                           "Abmeldung abgemeldet\\. "
                           "Speichern Sie Ihre Arbeit\\.\n\nWartung des Servers$"));
        screenshot(QStringLiteral("message-german"));
        QString shown = dialogText(window);
        QVERIFY2(warning.match(shown).hasMatch(), qPrintable(shown));
        // The log keeps the service's English.
        QVERIFY(agent.waitForLog(
            QStringLiteral("Displaying message: This session will be logged off at "), 5000));

        QCOMPARE(
            runCtl({ QStringLiteral("schedule"), QStringLiteral("--cancel"), QStringLiteral("1") }).status,
            0);
        QVERIFY(agent.waitForLog(QStringLiteral("is cancelled."), 10000));
        shown = dialogText(window);
        QVERIFY2(QRegularExpression(QStringLiteral("^Die geplante Abmeldung um [0-9:]+ ist abgesagt\\.$"))
                     .match(shown)
                     .hasMatch(),
            qPrintable(shown));
        agent.process().terminate();
        QVERIFY(agent.finish(10000));
    }
};

QTEST_MAIN(TestMessageAckOnTheDesktop)
#include "tst_endtoend_message_ack.moc"
