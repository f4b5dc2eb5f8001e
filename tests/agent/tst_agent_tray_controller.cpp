// The tray controller as its peers see it: the icon and tooltip the tray host
// is given, its menu, the check timer and quit, against a real service on its
// own thread and fake session operations.
#include "About.h"
#include "AgentMain.h"
#include "FakeOperations.h"
#include "Globals.h"
#include "LogCapture.h"
#include "MessagesProcessor.h"
#include "ServiceFixture.h"
#include "TrayIconImages.h"
#include "VelmoraMessageDialog.h"
#include "VelmoraSystemTray.h"
#include "ipc/session/MessageKinds.h"
#include "log/Logger.h"
#include "utils/Errors.h"

#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QTimer>
#include <QtTest>
#include <functional>

Q_DECLARE_METATYPE(QList<bool>)

class TestTrayController : public QObject
{
    Q_OBJECT

private:
    ServiceFixture m_fixture;
    std::unique_ptr<TestService>& m_service = m_fixture.service;
    std::unique_ptr<FakeOperations> m_ops;

    void setUp(const QStringList& configLines = {})
    {
        m_fixture.up(configLines);
        m_ops = std::make_unique<FakeOperations>();
        m_ops->user = QStringLiteral("alice");
        agent::setOperations(m_ops.get());
        doLogoff = false;
    }

    // The tray's 5-second check, as Qt's object tree holds it.
    static QTimer* checkTimer(const VelmoraSystemTray& tray)
    {
        return tray.findChild<QTimer*>(QStringLiteral("checkTimer"), Qt::FindDirectChildrenOnly);
    }

    static QList<About*> aboutWindows()
    {
        QList<About*> found;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* about = qobject_cast<About*>(w))
                found << about;
        return found;
    }

    std::unique_ptr<VelmoraSystemTray> makeTray()
    {
        auto tray = std::make_unique<VelmoraSystemTray>(qApp);
        if (!m_service->waitForRequest(agent::REQ_LOGIN, 10000))
            return nullptr;
        return tray;
    }

    // Runs the application's event loop, as main does, and calls fn in it;
    // the result tells whether quit ended it (0) or the guard timer did.
    // (A nested QEventLoop would not do: after one quit() it returns at once
    // until QCoreApplication::exec() runs again.)
    static int runLoop(const std::function<void()>& fn)
    {
        QTimer::singleShot(0, qApp, fn);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
        guard.start(15000);
        return QCoreApplication::exec();
    }

private Q_SLOTS:
    void cleanup()
    {
        agent::setOperations(nullptr);
        m_ops.reset();
        m_fixture.down();
        doLogoff = false;
    }

    void quit_data()
    {
        QTest::addColumn<QList<bool>>("calls");
        QTest::addColumn<bool>("userFails");
        QTest::addColumn<bool>("expectedDoLogoff");
        QTest::newRow("plain quit") << QList<bool> { false } << false << false;
        QTest::newRow("logoff") << QList<bool> { true } << false << true;
        QTest::newRow("logoff after plain quit keeps no logoff")
            << QList<bool> { false, true } << false << false;
        QTest::newRow("plain quit after logoff keeps logoff")
            << QList<bool> { true, false, false } << false << true;
        QTest::newRow("user unknown: block cut short, logoff still recorded")
            << QList<bool> { true } << true << true;
        QTest::newRow("user unknown, plain quit") << QList<bool> { false, true } << true << false;
    }
    void quit()
    {
        QFETCH(QList<bool>, calls);
        QFETCH(bool, userFails);
        QFETCH(bool, expectedDoLogoff);
        setUp();
        auto tray = makeTray();
        QVERIFY(tray);
        QTimer* timer = checkTimer(*tray);
        QVERIFY(timer);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 5000);
        QVERIFY(!timer->isSingleShot());

        m_ops->failUser = userFails;
        for (bool logoff : calls)
            QCOMPARE(runLoop([&] { tray->quit(logoff); }), 0); // every call ends the loop
        // Only the first call decides (the later ones find the tray stopped).
        QCOMPARE(doLogoff, expectedDoLogoff);
        // A failing user lookup skips the rest of the block: no logout, the
        // timer and the link keep going until the controller is destroyed.
        QCOMPARE(timer->isActive(), userFails);
        if (!userFails) {
            QByteArray user;
            QVERIFY(m_service->waitForRequest(agent::REQ_LOGOUT, 5000, &user));
            QCOMPARE(user, QByteArray("alice"));
            QVERIFY(m_service->waitForClients(0, 5000)); // the link was stopped
        }

        // Destroying the controller ends the link thread in every case.
        tray.reset();
        QVERIFY(m_service->waitForClients(0, 5000));
        QCOMPARE(m_service->requests(agent::REQ_LOGOUT).size(), userFails ? 0 : 1);
        QCOMPARE(m_ops->logoffs.load(), 0); // logging off is main's business
    }

    void linkExitQuitsWithoutLogoff()
    {
        setUp();
        LogCapture log;
        auto tray = makeTray();
        QVERIFY(tray);
        log.mark();
        QCOMPARE(runLoop([&] { m_service->closeAll(); }), 0);
        QVERIFY(log.lines().contains(QStringLiteral("DEBUG Quit invoked, logoff: False")));
        QCOMPARE(doLogoff, false);
        // Stopped: a logoff asked for afterwards is not taken.
        QCOMPARE(runLoop([&] { tray->quit(true); }), 0);
        QCOMPARE(doLogoff, false);
    }

    // The start's screen-saver delay: set once, after the tray controller
    // exists and before its icon is shown; when it fails, the start stops
    // with the error (main turns it into status 1) and the loop never runs.
    void startupIdleDurationBeforeShow_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("set") << false;
        QTest::newRow("fails: the start stops") << true;
    }
    void startupIdleDurationBeforeShow()
    {
        QFETCH(bool, fails);
        struct Recording : FakeOperations
        {
            QList<bool> shownAtCall;
            void initIdleDuration(int seconds) override
            {
                shownAtCall.append(trayIcon && trayIcon->isVisible());
                FakeOperations::initIdleDuration(seconds);
            }
        };
        setUp();
        Recording ops;
        ops.user = QStringLiteral("alice");
        ops.initFails = fails;
        agent::setOperations(&ops);
        // Ends the event loop once it runs, as a service's exit would.
        QTimer::singleShot(0, qApp, [] {
            if (trayIcon)
                trayIcon->quit();
        });
        CommandLineArgs args;
        args.app = qApp;
        int argc = 1;
        char name[] = "VelmoraAgentUser";
        char* argv[] = { name, nullptr };
        QString error;
        int status = -1;
        try {
            status = runAgent(args, argc, argv);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        agent::setOperations(m_ops.get());
        QCOMPARE(ops.shownAtCall, QList<bool> { false });
        if (fails) {
            QCOMPARE(error, QStringLiteral("screen saver unavailable"));
            QCOMPARE(status, -1);
        } else {
            QCOMPARE(error, QString());
            QCOMPARE(status, 0);
            QCOMPARE(ops.initCalls, QList<int> { 57600 });
        }
        QVERIFY(!trayIcon);
    }

    // The tray is built only once its icon is: a missing icon stops it before
    // it reaches the service.
    void noIconNoLink()
    {
        setUp({ QStringLiteral("QT5_USES_FAVICON_FILE = false"),
            QStringLiteral("QT5_ICON_FILE = no-such-icon") });
        try {
            VelmoraSystemTray tray(qApp);
            QFAIL("construction should fail");
        } catch (const agent::AgentError& e) {
            QCOMPARE(e.message(), QStringLiteral("Tray icon not available"));
        }
        QCOMPARE(m_service->clientCount(), 0);
    }

    void tooltipAndMenu()
    {
        setUp({ QStringLiteral("APPLICATION_TITLE = Velmora Test") });
        auto tray = makeTray();
        QVERIFY(tray);
        // The images the tray host is given: the ones the configuration makes.
        const TrayIconImages images;
        const QSize size = images.online().availableSizes().first();
        const auto shown = [&] { return tray->QSystemTrayIcon::icon().pixmap(size).toImage(); };
        const QImage online = images.online().pixmap(size).toImage();
        const QImage offline = images.offline().pixmap(size).toImage();
        QVERIFY(online != offline);
        QCOMPARE(tray->toolTip(), QStringLiteral("Velmora Test: Online"));
        QCOMPARE(shown(), online);
        tray->setOffline();
        QCOMPARE(tray->toolTip(), QStringLiteral("Velmora Test: Offline"));
        QCOMPARE(shown(), offline);
        tray->setOnline();
        QCOMPARE(tray->toolTip(), QStringLiteral("Velmora Test: Online"));
        QCOMPARE(shown(), online);

        QVERIFY(tray->contextMenu());
        QCOMPARE(tray->contextMenu()->actions().size(), 1);
        QCOMPARE(tray->contextMenu()->actions().first()->text(), QStringLiteral("About"));
        // The dialogs are built when first needed (tests/ui checks them then).
        QVERIFY(aboutWindows().isEmpty());
        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY(!qobject_cast<VelmoraMessageDialog*>(w));

        // A disconnect request changes nothing: the checks and the link go on.
        tray->disconnect();
        QVERIFY(checkTimer(*tray)->isActive());
        QTest::qWait(200);
        QCOMPARE(m_service->clientCount(), 1);
        QVERIFY(m_service->requests(agent::REQ_LOGOUT).isEmpty());
    }
};

QTEST_MAIN(TestTrayController)
#include "tst_agent_tray_controller.moc"
