// The tray icon's images on their own: where the source comes from, the size
// of the online image, the offline silhouette and the tooltip of each state.
#include "LogCapture.h"
#include "TestConfig.h"
#include "TrayIconImages.h"
#include "utils/Errors.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

// QIcon keeps its theme name and search paths for the whole process, so what one test function or
// data row leaves there is still set when the next begins. Each test creates its TestConfig before
// its TrayIconImages: the images take no arguments, so the configuration in force has to be the
// test's own by then.
class TestTrayIconImages : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests and deleted with the test object, so every file put here needs a name of
    // its own; the two counters below see to that.
    QTemporaryDir m_files;

    // A small icon theme whose one icon lists its sizes in the given order
    // (Qt lists a theme icon's sizes in reverse order of the directory names).
    QString writeTheme(const QList<int>& sizes)
    {
        // Counts across rows, so each call writes a separate tree (theme1, theme2, ...) and cannot
        // pick up directories left by an earlier one. The theme inside is called "test" each time;
        // only the root differs.
        static int themes = 0;
        const QString root = m_files.filePath(QStringLiteral("theme%1").arg(++themes));
        QString dirs;
        QString sections;
        for (int i = 0; i < sizes.size(); ++i) {
            // The letter falls as i rises, so that Qt's reverse name order gives back the order of
            // the argument: { 16, 48, 22 } becomes z-16, y-48, x-22 and is listed as 16, 48, 22.
            // The letters last for 26 sizes.
            const QString dir = QStringLiteral("%1-%2").arg(QChar(QLatin1Char('z' - i))).arg(sizes[i]);
            dirs += (i ? QStringLiteral(",") : QString()) + dir;
            sections += QStringLiteral("[%1]\nSize=%2\nType=Fixed\n\n").arg(dir).arg(sizes[i]);
            QDir().mkpath(root + QStringLiteral("/test/") + dir);
            QImage image(sizes[i], sizes[i], QImage::Format_ARGB32);
            image.fill(Qt::red);
            image.save(root + QStringLiteral("/test/") + dir + QStringLiteral("/tray.png"));
        }
        // The index is written after the loop because its Directories line needs the full list,
        // and each name there must have a section of its own. The file is closed when the function
        // returns, so the caller finds it complete.
        QFile index(root + QStringLiteral("/test/index.theme"));
        if (index.open(QIODevice::WriteOnly))
            index.write((QStringLiteral("[Icon Theme]\nName=test\nDirectories=%1\n\n").arg(dirs) + sections)
                            .toUtf8());
        return root;
    }

private Q_SLOTS:
    void iconSize_data()
    {
        // The rows tell "first listed" from its rivals: in 16, 48, 22 the first is neither the
        // largest nor the last, and in 48, 16 it is not the smallest.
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
        TestConfig config({ QStringLiteral("IMG_DIR = ") + imgDir, QStringLiteral("QT5_THEME_NAME = test"),
            QStringLiteral("QT5_ICON_FILE = tray") });
        const TrayIconImages images;
        // The search path must hold the configured directory alone. A path added to Qt's own list
        // would let a theme of the machine supply the icon.
        QCOMPARE(QIcon::themeSearchPaths(), QStringList { imgDir });
        QCOMPARE(QIcon::themeName(), QStringLiteral("test"));
        QList<QSize> wanted;
        for (int s : sizes)
            wanted << QSize(s, s);
        // Checks the test's own premise before the result. Should Qt list the directories in
        // another order, this fails with a message about the theme rather than blaming the choice
        // of size.
        QVERIFY2(images.icon().availableSizes() == wanted,
            "the test theme does not list the sizes in the wanted order");
        QCOMPARE(images.online().availableSizes(), QList<QSize> { QSize(expected, expected) });
        QCOMPARE(images.offline().availableSizes(), QList<QSize> { QSize(expected, expected) });
    }

    void iconSource_data()
    {
        QTest::addColumn<bool>("useFavicon");
        QTest::addColumn<QString>("faviconFile"); // "png", "svg" or "none"
        QTest::addColumn<QString>("iconName");
        QTest::addColumn<QString>("expected"); // "favicon", "theme" or the error text
        // A warning is expected whenever the favicon file is taken, even if construction fails
        // later: the svg row expects both the warning and the error, while the missing theme icon
        // fails without one.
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
        // A fresh name for each row, so no image is reused from an earlier row. For "none" the
        // path ends in .none and is never created, yet it is still configured below, which makes
        // it the case of a setting that points to no file.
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
        TestConfig config({ QStringLiteral("QT5_USES_FAVICON_FILE = %1")
                                .arg(useFavicon ? QLatin1String("true") : QLatin1String("false")),
            QStringLiteral("QT5_FAVICON_FILE = ") + favicon, QStringLiteral("QT5_ICON_FILE = ") + iconName });
        LogCapture log;
        log.mark();
        // Reads the log anew at each call, so it must be called after the images are built. Other
        // levels are filtered out; only warnings are compared, and as a whole list, so an extra
        // one fails too.
        const auto warnings
            = [&] { return log.lines().filter(QRegularExpression(QStringLiteral("^WARNING "))); };
        const QStringList expectedWarnings = warns
            ? QStringList { QStringLiteral("WARNING Create tray icon from static file ") + favicon }
            : QStringList();
        // A path the constructor would not set by itself. If it is still there afterwards, the
        // theme was not touched; without it, the path left by an earlier row could hide a change.
        const QStringList sentinel { QStringLiteral("/nonexistent/sentinel") };
        QIcon::setThemeSearchPaths(sentinel);

        // Any expected value other than the two source names is the text of the error the
        // constructor must throw.
        if (expected != QLatin1String("favicon") && expected != QLatin1String("theme")) {
            try {
                TrayIconImages images;
                // Reached only if nothing was thrown; it records the failure and leaves the test
                // function.
                QFAIL("construction should fail");
            } catch (const agent::AgentError& e) {
                QCOMPARE(e.message(), expected);
            }
            QCOMPARE(warnings(), expectedWarnings);
            return;
        }
        const TrayIconImages images;
        QCOMPARE(warnings(), expectedWarnings);
        if (expected == QLatin1String("favicon")) {
            // The 20 by 20 size is that of the png written above, which shows that the file was
            // used although velmora-agent also exists in the theme.
            QCOMPARE(images.online().availableSizes(), QList<QSize> { QSize(20, 20) });
            QCOMPARE(QIcon::themeSearchPaths(), sentinel); // the theme is left alone
        } else {
            // The shipped theme, found from the build tree; its first listed size.
            QCOMPARE(QIcon::themeSearchPaths(), QStringList { config.config().IMG_DIR });
            QCOMPARE(QIcon::themeName(), QStringLiteral("velmora"));
            const QList<QSize> shipped = images.icon().availableSizes();
            // Tied to the shipped theme: adding or removing a size of this icon means changing
            // this number.
            QCOMPARE(shipped.size(), 5);
            QCOMPARE(images.online().availableSizes(), QList<QSize> { shipped.first() });
        }
    }

    // Transparent pixels stay transparent; everything else turns opaque gray.
    void offlineSilhouette()
    {
        // One pixel for each case. ARGB32 is not premultiplied, so pixel 1 can hold red under an
        // alpha of 0, and png keeps the values without loss.
        QImage image(5, 1, QImage::Format_ARGB32);
        image.setPixel(0, 0, qRgba(0, 0, 0, 0));
        image.setPixel(1, 0, qRgba(255, 0, 0, 0)); // transparent, with colour
        image.setPixel(2, 0, qRgba(0, 0, 255, 128)); // half transparent
        image.setPixel(3, 0, qRgba(255, 255, 255, 255));
        image.setPixel(4, 0, qRgba(0, 0, 0, 255));
        const QString favicon = m_files.filePath(QStringLiteral("silhouette.png"));
        QVERIFY(image.save(favicon));
        TestConfig config({ QStringLiteral("QT5_USES_FAVICON_FILE = true"),
            QStringLiteral("QT5_FAVICON_FILE = ") + favicon });
        const TrayIconImages images;

        // The pixmap may come back in another format, such as a premultiplied one, so it is
        // converted before raw pixel values are compared. Asking for 5 by 1, the image's own size,
        // avoids scaling that would blend neighbours.
        const QImage offline
            = images.offline().pixmap(QSize(5, 1)).toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(offline.size(), QSize(5, 1));
        const QRgb gray = qRgba(128, 128, 128, 255);
        // Any alpha above 0 counts as drawn: pixel 2, blue at alpha 128, must become gray at 255,
        // not half transparent gray. White and black end up the same gray, so brightness plays no
        // part.
        const QList<QRgb> expected { 0, 0, gray, gray, gray };
        for (int x = 0; x < 5; ++x) {
            const QRgb pixel = offline.pixel(x, 0);
            // Under an alpha of 0 the colour is invisible and may change in conversion, so only
            // the alpha is compared there.
            if (qAlpha(expected[x]) == 0)
                QVERIFY2(
                    qAlpha(pixel) == 0, qPrintable(QStringLiteral("pixel %1: %2").arg(x).arg(pixel, 8, 16)));
            else
                QVERIFY2(pixel == expected[x],
                    qPrintable(QStringLiteral("pixel %1: %2").arg(x).arg(pixel, 8, 16)));
        }
        // The online image is the file itself, unchanged.
        const QImage online
            = images.online().pixmap(QSize(5, 1)).toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(online.pixel(3, 0), qRgba(255, 255, 255, 255));
        // Half transparency survives online, where the offline image has 255 for the same pixel.
        QCOMPARE(qAlpha(online.pixel(2, 0)), 128);
    }

    // Offline comes first, so each call has a visible change to make: from an empty tooltip, then
    // from the offline state. The tray icon is never shown, so no tray host is needed.
    void showOnlineAndOffline()
    {
        TestConfig config({ QStringLiteral("APPLICATION_TITLE = Velmora Test") });
        const TrayIconImages images;
        QSystemTrayIcon tray;
        images.showOffline(tray);
        QCOMPARE(tray.toolTip(), QStringLiteral("Velmora Test: Offline"));
        // Copies of a QIcon share a cache key, so equal keys mean the tray holds this very icon
        // and not merely one that looks alike.
        QCOMPARE(tray.icon().cacheKey(), images.offline().cacheKey());
        images.showOnline(tray);
        QCOMPARE(tray.toolTip(), QStringLiteral("Velmora Test: Online"));
        QCOMPARE(tray.icon().cacheKey(), images.online().cacheKey());
    }
};

// Pixmaps and QSystemTrayIcon need a QApplication, so the guiless main would not do here.
QTEST_MAIN(TestTrayIconImages)
#include "tst_agent_tray_icon_images.moc"
