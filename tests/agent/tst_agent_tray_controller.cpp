// The tray controller from inside: icon building, tooltip and quit, against a
// real service on its own thread and fake session operations.
#include "About.h"
#include "FakeOperations.h"
#include "Globals.h"
#include "MessagesProcessor.h"
#include "ServiceFixture.h"
#include "VelmoraMessageDialog.h"
#include "VelmoraSystemTray.h"
#include "ipc/MessageKinds.h"
#include "log/Logger.h"
#include "utils/Errors.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>

Q_DECLARE_METATYPE(QList<bool>)

class TestTrayController : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_files;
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

    // A small icon theme whose one icon lists its sizes in the given order
    // (Qt lists a theme icon's sizes in reverse order of the directory names).
    QString writeTheme(const QList<int>& sizes)
    {
        static int themes = 0;
        const QString root = m_files.filePath(QStringLiteral("theme%1").arg(++themes));
        QString dirs;
        QString sections;
        for (int i = 0; i < sizes.size(); ++i) {
            const QString dir = QStringLiteral("%1-%2").arg(QChar(QLatin1Char('z' - i))).arg(sizes[i]);
            dirs += (i ? QStringLiteral(",") : QString()) + dir;
            sections += QStringLiteral("[%1]\nSize=%2\nType=Fixed\n\n").arg(dir).arg(sizes[i]);
            QDir().mkpath(root + QStringLiteral("/test/") + dir);
            QImage image(sizes[i], sizes[i], QImage::Format_ARGB32);
            image.fill(Qt::red);
            image.save(root + QStringLiteral("/test/") + dir + QStringLiteral("/tray.png"));
        }
        QFile index(root + QStringLiteral("/test/index.theme"));
        if (index.open(QIODevice::WriteOnly))
            index.write((QStringLiteral("[Icon Theme]\nName=test\nDirectories=%1\n\n").arg(dirs) + sections)
                            .toUtf8());
        return root;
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
        QVERIFY(tray->timer->isActive());
        QCOMPARE(tray->timer->interval(), 5000);
        QVERIFY(!tray->stopped);

        m_ops->failUser = userFails;
        for (bool logoff : calls)
            QCOMPARE(runLoop([&] { tray->quit(logoff); }), 0); // every call ends the loop
        QVERIFY(tray->stopped);
        QCOMPARE(doLogoff, expectedDoLogoff);
        // A failing user lookup skips the rest of the block: no logout, the
        // timer and the link keep going until the controller is destroyed.
        QCOMPARE(tray->timer->isActive(), userFails);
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
        auto tray = makeTray();
        QVERIFY(tray);
        QCOMPARE(runLoop([&] { m_service->closeAll(); }), 0);
        QVERIFY(tray->stopped);
        QCOMPARE(doLogoff, false);
    }

    void iconSize_data()
    {
        QTest::addColumn<QList<int>>("sizes");
        QTest::addColumn<int>("expected");
        QTest::newRow("16, 48, 22 -> 16") << QList<int> { 16, 48, 22 } << 16;
        QTest::newRow("48, 16 -> 48 (first, not smallest)") << QList<int> { 48, 16 } << 48;
        QTest::newRow("22 alone") << QList<int> { 22 } << 22;
    }
    void iconSize()
    {
        QFETCH(QList<int>, sizes);
        QFETCH(int, expected);
        const QString imgDir = writeTheme(sizes);
        setUp({ QStringLiteral("IMG_DIR = ") + imgDir, QStringLiteral("QT5_THEME_NAME = test"),
            QStringLiteral("QT5_ICON_FILE = tray"), QStringLiteral("TRAY_MENU_ENABLED = false") });
        auto tray = makeTray();
        QVERIFY(tray);
        QCOMPARE(QIcon::themeSearchPaths(), QStringList { imgDir });
        QCOMPARE(QIcon::themeName(), QStringLiteral("test"));
        QList<QSize> wanted;
        for (int s : sizes)
            wanted << QSize(s, s);
        QVERIFY2(tray->images->icon().availableSizes() == wanted,
            "the test theme does not list the sizes in the wanted order");
        QCOMPARE(tray->images->online().availableSizes(), QList<QSize> { QSize(expected, expected) });
        QCOMPARE(tray->images->offline().availableSizes(), QList<QSize> { QSize(expected, expected) });
        QVERIFY(!tray->contextMenu());
        QVERIFY(!tray->dialogs.hasAboutDialog());
    }

    void iconSource_data()
    {
        QTest::addColumn<bool>("useFavicon");
        QTest::addColumn<QString>("faviconFile"); // "png", "svg" or "none"
        QTest::addColumn<QString>("iconName");
        QTest::addColumn<QString>("expected"); // "favicon", "theme" or the error text
        QTest::addColumn<bool>("warns"); // "Create tray icon from static file <path>"
        QTest::newRow("favicon on, file present")
            << true << "png" << QStringLiteral("velmora-agent") << QStringLiteral("favicon") << true;
        QTest::newRow("favicon on, no file")
            << true << "none" << QStringLiteral("velmora-agent") << QStringLiteral("theme") << false;
        QTest::newRow("favicon off, file present")
            << false << "png" << QStringLiteral("velmora-agent") << QStringLiteral("theme") << false;
        QTest::newRow("no such icon in the theme") << false << "none" << QStringLiteral("no-such-icon")
                                                   << QStringLiteral("Tray icon not available") << false;
        // A scalable image gives an icon that lists no size to draw at.
        QTest::newRow("favicon on, a drawing without sizes")
            << true << "svg" << QStringLiteral("velmora-agent")
            << QStringLiteral("Tray icon sizes not available") << true;
    }
    void iconSource()
    {
        QFETCH(bool, useFavicon);
        QFETCH(QString, faviconFile);
        QFETCH(QString, iconName);
        QFETCH(QString, expected);
        QFETCH(bool, warns);
        static int run = 0;
        ++run;
        const QString favicon = m_files.filePath(QStringLiteral("favicon-%1.%2").arg(run).arg(faviconFile));
        if (faviconFile == QLatin1String("png")) {
            QImage image(20, 20, QImage::Format_ARGB32);
            image.fill(Qt::green);
            QVERIFY(image.save(favicon));
        } else if (faviconFile == QLatin1String("svg")) {
            QFile svg(favicon);
            QVERIFY(svg.open(QIODevice::WriteOnly));
            svg.write("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"20\">"
                      "<rect width=\"20\" height=\"20\" fill=\"green\"/></svg>\n");
        }
        setUp({ QStringLiteral("QT5_USES_FAVICON_FILE = %1")
                    .arg(useFavicon ? QLatin1String("true") : QLatin1String("false")),
            QStringLiteral("QT5_FAVICON_FILE = ") + favicon, QStringLiteral("QT5_ICON_FILE = ") + iconName,
            QStringLiteral("TRAY_MENU_ENABLED = false") });
        const QString logPath = m_files.filePath(QStringLiteral("log-%1.txt").arg(run));
        QVERIFY(agent::logger.setFile(logPath));
        const auto warnings = [&] {
            agent::logger.setFile(QString());
            QFile log(logPath);
            QStringList out;
            if (log.open(QIODevice::ReadOnly))
                for (const QString& line : QString::fromUtf8(log.readAll()).split(QLatin1Char('\n')))
                    if (line.contains(QLatin1String(" WARNING [MainThread] ")))
                        out << line.section(QLatin1String(" WARNING [MainThread] "), 1);
            return out;
        };
        const QStringList expectedWarnings = warns
            ? QStringList { QStringLiteral("Create tray icon from static file ") + favicon }
            : QStringList();
        const QStringList sentinel { QStringLiteral("/nonexistent/sentinel") };
        QIcon::setThemeSearchPaths(sentinel);

        if (expected != QLatin1String("favicon") && expected != QLatin1String("theme")) {
            try {
                VelmoraSystemTray tray(qApp);
                QFAIL("construction should fail");
            } catch (const agent::AgentError& e) {
                QCOMPARE(e.message(), expected);
            }
            QCOMPARE(m_service->clientCount(), 0); // failed before the link was opened
            QCOMPARE(warnings(), expectedWarnings);
            return;
        }
        auto tray = makeTray();
        QVERIFY(tray);
        QCOMPARE(warnings(), expectedWarnings);
        if (expected == QLatin1String("favicon")) {
            QCOMPARE(tray->images->online().availableSizes(), QList<QSize> { QSize(20, 20) });
            QCOMPARE(QIcon::themeSearchPaths(), sentinel); // the theme is left alone
        } else {
            // The shipped theme, found from the build tree; its first listed size.
            QCOMPARE(QIcon::themeSearchPaths(), QStringList { m_fixture.config->config().IMG_DIR });
            QCOMPARE(QIcon::themeName(), QStringLiteral("velmora"));
            const QList<QSize> shipped = tray->images->icon().availableSizes();
            QCOMPARE(shipped.size(), 5);
            QCOMPARE(tray->images->online().availableSizes(), QList<QSize> { shipped.first() });
        }
    }

    // Transparent pixels stay transparent; everything else turns opaque gray.
    void offlineSilhouette()
    {
        QImage image(5, 1, QImage::Format_ARGB32);
        image.setPixel(0, 0, qRgba(0, 0, 0, 0));
        image.setPixel(1, 0, qRgba(255, 0, 0, 0)); // transparent, with colour
        image.setPixel(2, 0, qRgba(0, 0, 255, 128)); // half transparent
        image.setPixel(3, 0, qRgba(255, 255, 255, 255));
        image.setPixel(4, 0, qRgba(0, 0, 0, 255));
        const QString favicon = m_files.filePath(QStringLiteral("silhouette.png"));
        QVERIFY(image.save(favicon));
        setUp({ QStringLiteral("QT5_USES_FAVICON_FILE = true"),
            QStringLiteral("QT5_FAVICON_FILE = ") + favicon });
        auto tray = makeTray();
        QVERIFY(tray);

        const QImage offline
            = tray->images->offline().pixmap(QSize(5, 1)).toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(offline.size(), QSize(5, 1));
        const QRgb gray = qRgba(128, 128, 128, 255);
        const QList<QRgb> expected { 0, 0, gray, gray, gray };
        for (int x = 0; x < 5; ++x) {
            const QRgb pixel = offline.pixel(x, 0);
            if (qAlpha(expected[x]) == 0)
                QVERIFY2(
                    qAlpha(pixel) == 0, qPrintable(QStringLiteral("pixel %1: %2").arg(x).arg(pixel, 8, 16)));
            else
                QVERIFY2(pixel == expected[x],
                    qPrintable(QStringLiteral("pixel %1: %2").arg(x).arg(pixel, 8, 16)));
        }
        // The online image is the file itself, unchanged.
        const QImage online
            = tray->images->online().pixmap(QSize(5, 1)).toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(online.pixel(3, 0), qRgba(255, 255, 255, 255));
        QCOMPARE(qAlpha(online.pixel(2, 0)), 128);
    }

    void tooltipAndMenu()
    {
        setUp({ QStringLiteral("APPLICATION_TITLE = Velmora Test") });
        auto tray = makeTray();
        QVERIFY(tray);
        QCOMPARE(tray->toolTip(), QStringLiteral("Velmora Test: Online"));
        QCOMPARE(tray->QSystemTrayIcon::icon().cacheKey(), tray->images->online().cacheKey());
        tray->setOffline();
        QCOMPARE(tray->toolTip(), QStringLiteral("Velmora Test: Offline"));
        QCOMPARE(tray->QSystemTrayIcon::icon().cacheKey(), tray->images->offline().cacheKey());
        tray->setOnline();
        QCOMPARE(tray->toolTip(), QStringLiteral("Velmora Test: Online"));

        QVERIFY(tray->contextMenu());
        QCOMPARE(tray->contextMenu()->actions().size(), 1);
        QCOMPARE(tray->contextMenu()->actions().first()->text(), QStringLiteral("About"));
        // The dialogs are built when first needed (tests/ui checks them then).
        QVERIFY(!tray->dialogs.hasAboutDialog());
        QVERIFY(!tray->dialogs.hasMessageDialog());

        // A disconnect request changes nothing.
        tray->disconnect();
        QVERIFY(!tray->stopped);
        QVERIFY(tray->timer->isActive());
    }
};

QTEST_MAIN(TestTrayController)
#include "tst_agent_tray_controller.moc"
