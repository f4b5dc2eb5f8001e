// The tray controller's slots for the user: service messages into the one
// message dialog, scripts onto executors, and the About window from the tray
// menu. Against a real service on its own thread, on the test desktop.
#include "About.h"
#include "TestConfig.h"
#include "TestService.h"
#include "UiTestTheme.h"
#include "VelmoraMessageDialog.h"
#include "VelmoraSystemTray.h"
#include "config/Config.h"
#include "ipc/pickle/Pickle.h"
#include "ipc/session/MessageKinds.h"
#include "ipc/session/Notices.h"
#include "log/Logger.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>
#include <QTranslator>
#include <QtTest>
#include <memory>

// addColumn and QFETCH pass their values through Qt's meta-type system, which has no built-in
// entry for this optional type. The declaration has to stand at global scope and ahead of
// titleByLevel_data, or the "level" column does not compile.
Q_DECLARE_METATYPE(std::optional<QString>)

class TestTrayActions : public QObject
{
    Q_OBJECT

private:
    // One folder for the whole run: the theme written in initTestCase stays in it, while the log
    // file in it is replaced for each test.
    QTemporaryDir m_files;
    std::unique_ptr<TestConfig> m_config;
    std::unique_ptr<TestService> m_service;
    std::unique_ptr<VelmoraSystemTray> m_tray;

    QString logPath() const { return m_files.filePath(QStringLiteral("agent.log")); }
    // Reads the file afresh on each call, so a QTRY check that polls it sees new lines. A log that
    // cannot be opened reads as empty, so a check that some text is absent means something only
    // beside one that finds expected text.
    QString logText() const
    {
        QFile f(logPath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // Brings up the configuration, then the service, then the tray that connects to it. The lines
    // in extra come after the common ones. The result is false when no login request arrives
    // within 10 seconds, so callers wrap the call in QVERIFY; once it is true, the service has a
    // client for sendToAll to reach.
    bool startTray(const QStringList& extra = {})
    {
        m_config = std::make_unique<TestConfig>(
            QStringList { QStringLiteral("IMG_DIR = ") + m_files.path(),
                QStringLiteral("QT5_THEME_NAME = tray-test"), QStringLiteral("QT5_ICON_FILE = test-icon"),
                QStringLiteral("QT5_LOGO_FILE = test-logo") }
            + extra);
        m_service = std::make_unique<TestService>();
        m_service->start();
        m_tray = std::make_unique<VelmoraSystemTray>(qApp);
        return m_service->waitForRequest(agent::REQ_LOGIN, 10000);
    }

    // The windows of a kind the user has, shown or hidden.
    template <typename Window> static QList<Window*> windows()
    {
        // topLevelWidgets also lists hidden windows, so a dialog that was closed but not destroyed
        // still counts. That lets the tests tell a reused window from a second one.
        QList<Window*> found;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* window = qobject_cast<Window*>(w))
                found << window;
        }
        return found;
    }
    static QList<VelmoraMessageDialog*> messageDialogs() { return windows<VelmoraMessageDialog>(); }

    // The one message dialog, once a message has come.
    static VelmoraMessageDialog* msgDlg()
    {
        const QList<VelmoraMessageDialog*> found = messageDialogs();
        return found.size() == 1 ? found.first() : nullptr;
    }
    static About* aboutWindow()
    {
        const QList<About*> found = windows<About>();
        return found.size() == 1 ? found.first() : nullptr;
    }

    void sendMessage(const QString& level, const QString& text)
    {
        // The expected 1 is the single tray that startTray brought up. A failed compare leaves
        // only this helper: the test is marked as failed, but the calling test function carries
        // on.
        QCOMPARE(m_service->sendToAll(agent::MSG_MESSAGE,
                     agent::pickle::dumps(
                         { { QStringLiteral("level"), level }, { QStringLiteral("message"), text } })),
            1);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The folder and theme name must match the IMG_DIR and QT5_THEME_NAME lines that startTray
        // puts into the configuration.
        QVERIFY(writeTestTheme(m_files.path(), QStringLiteral("tray-test")));
        agent::logger.setLevel(agent::LogLevel::Debug);
    }

    void init()
    {
        // Runs before each test and each data row. The old file goes first, because the tests
        // search the whole log and count lines in it, and would otherwise find those of an earlier
        // test.
        QFile::remove(logPath());
        QVERIFY(agent::logger.setFile(logPath()));
    }

    void cleanup()
    {
        // Takes things down in the reverse of startTray's order, so the tray goes while its
        // service and configuration still exist. The logger lets go of the file last, which keeps
        // lines written during the teardown in the log. Resetting an empty pointer does nothing,
        // so this also works after a test that failed early.
        m_tray.reset();
        m_service.reset();
        m_config.reset();
        agent::logger.setFile(QString());
    }

    void titleByLevel_data()
    {
        // Title and logged level are separate columns because they follow different rules: the
        // title needs an exact match, while the log repeats the level as it came. "Error"
        // therefore gets the title "Information" but is logged as "Error".
        QTest::addColumn<std::optional<QString>>("level");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("loggedLevel");
        QTest::newRow("error") << std::optional<QString>(QStringLiteral("error")) << QStringLiteral("Error")
                               << QStringLiteral("error");
        QTest::newRow("warning") << std::optional<QString>(QStringLiteral("warning"))
                                 << QStringLiteral("Warning") << QStringLiteral("warning");
        QTest::newRow("info") << std::optional<QString>(QStringLiteral("info"))
                              << QStringLiteral("Information") << QStringLiteral("info");
        QTest::newRow("Error, other case") << std::optional<QString>(QStringLiteral("Error"))
                                           << QStringLiteral("Information") << QStringLiteral("Error");
        QTest::newRow("WARNING, other case") << std::optional<QString>(QStringLiteral("WARNING"))
                                             << QStringLiteral("Information") << QStringLiteral("WARNING");
        QTest::newRow("error with a blank") << std::optional<QString>(QStringLiteral("error "))
                                            << QStringLiteral("Information") << QStringLiteral("error ");
        // An empty level and a missing one share a title but differ in the log: the empty one is
        // logged as nothing, the missing one as "unknown".
        QTest::newRow("empty level") << std::optional<QString>(QString()) << QStringLiteral("Information")
                                     << QString();
        QTest::newRow("no level") << std::optional<QString>() << QStringLiteral("Information")
                                  << QStringLiteral("unknown");
    }

    void titleByLevel()
    {
        QFETCH(std::optional<QString>, level);
        QFETCH(QString, title);
        QFETCH(QString, loggedLevel);
        QVERIFY(startTray());
        QVariantMap data { { QStringLiteral("message"), QStringLiteral("Disk almost full") } };
        if (level)
            data.insert(QStringLiteral("level"), *level);
        m_tray->displayMessage(data);
        QVERIFY(msgDlg());
        QCOMPARE(msgDlg()->windowTitle(), title);
        QVERIFY(msgDlg()->isVisible());
        QCOMPARE(msgDlg()->text(), QStringLiteral("Disk almost full"));
        QVERIFY(logText().contains(QStringLiteral("Displaying message: Disk almost full, level: ")
            + loggedLevel + QLatin1Char('\n')));
    }

    void missingMessageShowsEmptyText()
    {
        QVERIFY(startTray());
        m_tray->displayMessage({ { QStringLiteral("level"), QStringLiteral("warning") } });
        QVERIFY(msgDlg());
        QVERIFY(msgDlg()->isVisible());
        QCOMPARE(msgDlg()->text(), QString());
        QCOMPARE(msgDlg()->windowTitle(), QStringLiteral("Warning"));
    }

    // Through the service link: the second message replaces the first in
    // the one dialog; after closing, the next message brings the same dialog
    // back.
    void messagesFromTheServiceReuseOneDialog()
    {
        QVERIFY(startTray());
        // Built by the first message, not at start.
        QVERIFY(messageDialogs().isEmpty());
        sendMessage(QStringLiteral("error"), QStringLiteral("first"));
        sendMessage(QStringLiteral("warning"), QStringLiteral("second"));
        QTRY_VERIFY_WITH_TIMEOUT(logText().contains(QStringLiteral("Displaying message: second")), 15000);
        VelmoraMessageDialog* const dialog = msgDlg();
        QVERIFY(dialog);
        // As the tray controller builds it: title, system menu and close
        // button only, fixed at the form's size.
        QCOMPARE(dialog->windowFlags() & ~Qt::WindowType_Mask,
            Qt::WindowFlags(Qt::WindowSystemMenuHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint));
        QCOMPARE(dialog->minimumSize(), dialog->maximumSize());
        const QSize fixed = dialog->size();
        QVERIFY(dialog->isVisible());
        QCOMPARE(msgDlg()->text(), QStringLiteral("second"));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Warning"));
        QCOMPARE(messageDialogs(), QList<VelmoraMessageDialog*> { dialog });
        QCOMPARE(dialog->size(), fixed);

        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close)->click();
        QVERIFY(!dialog->isVisible());
        sendMessage(QStringLiteral("info"), QStringLiteral("third"));
        QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), 15000);
        QCOMPARE(msgDlg()->text(), QStringLiteral("third"));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Information"));
        QCOMPARE(messageDialogs(), QList<VelmoraMessageDialog*> { dialog });
    }

    // A message that asks for a confirmation is never lost: what comes
    // while it is shown waits behind it ("N more"), Close leaves it
    // unconfirmed and reachable from the icon and the menu, and only the
    // click on the confirmation sends REQ_ACK.
    void confirmationIsNeverLost()
    {
        QVERIFY(startTray({ QStringLiteral("TRAY_MENU_ENABLED = true") }));
        const auto ack = [](const char* id, const char* text) {
            return QVariantMap { { QStringLiteral("level"), QStringLiteral("info") },
                { QStringLiteral("message"), QLatin1String(text) },
                { QStringLiteral("id"), QLatin1String(id) }, { QStringLiteral("ack"), true } };
        };
        const auto confirmButton
            = [] { return msgDlg()->findChild<QPushButton*>(QStringLiteral("confirm")); };
        const auto moreLine = [] { return msgDlg()->findChild<QLabel*>(QStringLiteral("more")); };
        // The menu's entry for it, while there is one.
        const auto reopenEntry = [this]() -> QAction* {
            for (QAction* a : m_tray->contextMenu()->actions())
                if (a->text() == QLatin1String("Show the message to confirm"))
                    return a;
            return nullptr;
        };
        QVERIFY(!reopenEntry());

        m_tray->displayMessage(ack("5", "Must read"));
        m_tray->displayMessage({ { QStringLiteral("message"), QStringLiteral("Later news") } });
        m_tray->displayMessage(ack("6", "Also must read"));
        QCOMPARE(msgDlg()->text(), QStringLiteral("Must read"));
        QVERIFY(confirmButton()->isVisible());
        QVERIFY(moreLine()->isVisible());
        QCOMPARE(moreLine()->text(), QStringLiteral("2 more message(s) after this one")); // no catalogue here
        QVERIFY(reopenEntry());

        // Closed unconfirmed: the next one follows, then the other.
        msgDlg()->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close)->click();
        QVERIFY(msgDlg()->isVisible());
        QCOMPARE(msgDlg()->text(), QStringLiteral("Later news"));
        QVERIFY(!confirmButton()->isVisible());
        QTest::keyClick(msgDlg(), Qt::Key_Escape);
        QCOMPARE(msgDlg()->text(), QStringLiteral("Also must read"));
        QVERIFY(!moreLine()->isVisible());
        QTest::mouseClick(confirmButton(), Qt::LeftButton);
        QByteArray payload;
        QVERIFY(m_service->waitForRequest(agent::REQ_ACK, 10000, &payload));
        QCOMPARE(payload, QByteArray("6"));
        QVERIFY(!msgDlg()->isVisible());
        QVERIFY(reopenEntry()); // "Must read" still waits for its confirmation

        // A click on the icon brings it back; confirmed, it is gone for good.
        Q_EMIT m_tray->activated(QSystemTrayIcon::Trigger);
        QVERIFY(msgDlg()->isVisible());
        QCOMPARE(msgDlg()->text(), QStringLiteral("Must read"));
        // Closed again, the menu's entry brings it back as well.
        QTest::keyClick(msgDlg(), Qt::Key_Escape);
        QVERIFY(!msgDlg()->isVisible());
        reopenEntry()->trigger();
        QVERIFY(msgDlg()->isVisible());
        QCOMPARE(msgDlg()->text(), QStringLiteral("Must read"));
        QTest::mouseClick(confirmButton(), Qt::LeftButton);
        QVERIFY(m_service->waitForRequest(agent::REQ_ACK, 10000, &payload));
        QCOMPARE(payload, QByteArray("5"));
        QVERIFY(!reopenEntry());
    }

    // The service's own notices are said in the user's language from their
    // fields; the admin's words stay as written; a payload with only
    // "message" (an older service) is shown as sent.
    void serviceNoticesFromTheirFields()
    {
        QVERIFY(startTray());
        QTranslator german;
        QVERIFY(german.load(agent::config().QT5_TRANSLATE_CONTEXT + QStringLiteral("_de"),
            agent::config().QT5_TRANSLATE_DIR));
        QCoreApplication::installTranslator(&german);
        auto restore = qScopeGuard([&] { QCoreApplication::removeTranslator(&german); });
        const QDateTime at = QDateTime::currentDateTime().addSecs(3600);
        const QString hhmm = at.toString(QStringLiteral("HH:mm"));
        const QDateTime atMinute(at.date(), QTime::fromString(hhmm, QStringLiteral("HH:mm")));

        agent::LogoffNotice warning { agent::LogoffNotice::Kind::Warning, atMinute, 600,
            QStringLiteral("Wartung <b>jetzt</b>"), {} };
        m_tray->displayMessage(warning.toMap());
        QCOMPARE(msgDlg()->windowTitle(), QStringLiteral("Warnung"));
        QCOMPARE(msgDlg()->text(),
            QStringLiteral(
                "Diese Sitzung wird um %1 (in 10 Minuten) wegen einer geplanten Abmeldung abgemeldet. "
                "Speichern Sie Ihre Arbeit.\n\nWartung <b>jetzt</b>")
                .arg(hhmm));
        // The log keeps the service's English.
        QVERIFY(
            logText().contains(QStringLiteral("Displaying message: This session will be logged off at ")));

        warning.secondsLeft = 60;
        m_tray->displayMessage(warning.toMap());
        QVERIFY2(msgDlg()->text().contains(QStringLiteral("(in 1 Min. 0 s)")), qPrintable(msgDlg()->text()));

        m_tray->displayMessage(
            agent::LogoffNotice { agent::LogoffNotice::Kind::Cancelled, atMinute, 0, {}, {} }.toMap());
        QCOMPARE(msgDlg()->text(), QStringLiteral("Die geplante Abmeldung um %1 ist abgesagt.").arg(hhmm));

        QVariantMap older = warning.toMap();
        older.remove(QStringLiteral("notice"));
        m_tray->displayMessage(older);
        QCOMPARE(msgDlg()->text(), warning.englishText());
    }

    // Two scripts sent together both run, at the same time (each waits to see
    // the other started), and neither text reaches the log.
    void scriptsFromTheServiceRunTogether()
    {
        QVERIFY(startTray());
        QTemporaryDir dir;
        // %1 is the shared folder, %2 the script's own name and %3 the other's. The loop gives up
        // after 300 waits of 0.1 seconds, about 30 seconds, and then writes "alone". Were the
        // scripts run one after the other, the first would end that way. The comment line in the
        // script is the text looked for in the log at the end.
        const QString script = QStringLiteral(
            "# secret-script-text-91c2\n"
            "touch '%1/%2.started'\n"
            "i=0\n"
            "while [ ! -e '%1/%3.started' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
            "if [ -e '%1/%3.started' ]; then echo met > '%1/%2.result'; else echo alone > '%1/%2.result'; "
            "fi\n");
        for (const auto& [self, other] : { std::pair { "a", "b" }, std::pair { "b", "a" } }) {
            QCOMPARE(m_service->sendToAll(agent::MSG_SCRIPT,
                         script.arg(dir.path(), QLatin1String(self), QLatin1String(other)).toUtf8()),
                1);
        }
        for (const char* name : { "a", "b" }) {
            QFile result(dir.filePath(QLatin1String(name) + QStringLiteral(".result")));
            // The shell creates the result file before echo fills it, so existing is not enough.
            // The 40 seconds outlast the script's own 30, so a script that never met the other
            // shows up as "alone" rather than as a timeout.
            QTRY_VERIFY_WITH_TIMEOUT(result.exists() && result.size() > 0, 40000);
            QVERIFY(result.open(QIODevice::ReadOnly));
            QCOMPARE(result.readAll(), QByteArray("met\n"));
        }
        // Each script writes its result before it exits, so the lines about its end may still be
        // on their way.
        QTRY_COMPARE_WITH_TIMEOUT(
            logText().count(QStringLiteral("Script finished with exit status 0")), 2, 10000);
        const QString log = logText();
        QCOMPARE(log.count(QStringLiteral("Executing script\n")), 2);
        QVERIFY(!log.contains(QStringLiteral("secret-script-text")));
    }

    void emptyScriptIsRun()
    {
        QVERIFY(startTray());
        m_tray->executeScript(QString());
        QTRY_VERIFY_WITH_TIMEOUT(
            logText().contains(QStringLiteral("Script finished with exit status 0")), 10000);
        QVERIFY(logText().contains(QStringLiteral("Executing script\n")));
    }

    // The menu's one entry runs the same About object modally each time.
    void menuOpensTheSameAboutDialog()
    {
        QVERIFY(startTray({ QStringLiteral("TRAY_MENU_ENABLED = true") }));
        QMenu* menu = m_tray->contextMenu();
        QVERIFY(menu);
        QCOMPARE(menu->actions().size(), 1);
        QAction* action = menu->actions().first();
        QCOMPARE(action->text(), QStringLiteral("About"));
        // The menu is there from the start; its window only once chosen.
        QVERIFY(windows<About>().isEmpty());
        QList<QWidget*> shown;
        for (int run = 0; run < 2; ++run) {
            // Queued before the trigger, because trigger() does not return while About runs; the
            // timer fires inside About's own event loop and closes it from there.
            QTimer::singleShot(0, this, [&] {
                QWidget* modal = QApplication::activeModalWidget();
                shown << modal;
                if (auto* about = qobject_cast<About*>(modal))
                    about->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close)->click();
            });
            action->trigger();
        }
        About* const about = aboutWindow();
        QVERIFY(about);
        // With no modal window a null would be recorded and fail here. The outer parentheses keep
        // the macro from splitting the list at its comma.
        QCOMPARE(shown, (QList<QWidget*> { about, about }));
        QVERIFY(!about->isVisible());
    }

    // While About runs, the message dialog stays usable (its Close answers a
    // click), and choosing About again, here with the window minimised,
    // brings the one window back instead of running it a second time.
    void aboutBlocksNothingAndComesBack()
    {
        QVERIFY(startTray({ QStringLiteral("TRAY_MENU_ENABLED = true") }));
        QAction* action = m_tray->contextMenu()->actions().first();
        // A QVERIFY that fails inside the lambda leaves only the lambda. The flag, set as its last
        // step, tells the test body that every step was reached.
        bool checked = false;
        QTimer::singleShot(0, this, [&] {
            // Closes About however the lambda ends, including at a failed check; otherwise the
            // outer trigger() would go on waiting. It looks the window up again, so it also copes
            // with there being none.
            auto finish = qScopeGuard([&] {
                if (About* about = aboutWindow())
                    about->close();
            });
            About* about = aboutWindow();
            QVERIFY(about);
            QVERIFY(QTest::qWaitForWindowExposed(about));

            m_tray->displayMessage({ { QStringLiteral("message"), QStringLiteral("while About is open") } });
            VelmoraMessageDialog* dialog = msgDlg();
            QVERIFY(dialog);
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            QAbstractButton* close = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close);
            QTest::mouseClick(close, Qt::LeftButton);
            QVERIFY(!dialog->isVisible());

            about->showMinimized();
            QVERIFY(about->isMinimized());
            action->trigger(); // returns at once: no second run
            QVERIFY(!about->isMinimized());
            QVERIFY(about->isVisible());
            QCOMPARE(QApplication::topLevelWidgets().count(about), 1);
            checked = true;
        });
        // Blocks until the guard in the lambda has closed About, so the checks below see the
        // finished run.
        action->trigger();
        QVERIFY(checked);
        QVERIFY(aboutWindow());
        QVERIFY(!aboutWindow()->isVisible());
    }

    void noMenuWhenDisabled()
    {
        QVERIFY(startTray({ QStringLiteral("TRAY_MENU_ENABLED = false") }));
        QVERIFY(!m_tray->contextMenu());
        // Nothing to run: about() without the menu builds no About window.
        m_tray->about();
        QVERIFY(windows<About>().isEmpty());
    }
};

// These tests need widgets, so this main creates a QApplication, the qApp handed to the tray.
QTEST_MAIN(TestTrayActions)
#include "tst_ui_tray_actions.moc"
