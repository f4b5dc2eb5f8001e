// The About window: its layout, texts, window flags, fixed size, logo and
// theme settings, and that one object serves any number of modal runs.
#include "About.h"
#include "TestConfig.h"
#include "UiTestTheme.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>
#include <functional>
#include <memory>

// Tests that build an About first create a TestConfig and keep it in a local declared earlier, so
// the configuration outlives the window.
class TestAbout : public QObject
{
    Q_OBJECT

private:
    // Holds both icon themes for the whole run; the directory is removed with the test object.
    QTemporaryDir m_icons;

    // Extra lines go after the defaults. Tests that override a key, such as the theme name, rely
    // on the later line taking effect.
    std::unique_ptr<TestConfig> configure(const QStringList& extra = {})
    {
        QStringList lines { QStringLiteral("IMG_DIR = ") + m_icons.path(),
            QStringLiteral("QT5_THEME_NAME = about-test"), QStringLiteral("QT5_ICON_FILE = test-icon"),
            QStringLiteral("QT5_LOGO_FILE = test-logo"),
            QStringLiteral("APPLICATION_TITLE = Velmora Test Agent"),
            QStringLiteral("VERSION_DISPLAY = 9.8.7") };
        return std::make_unique<TestConfig>(lines + extra);
    }

    // The window's lines from top to bottom, as its layout shows them.
    static QLabel* line(const About& about, int row)
    {
        // Gives null for a missing layout, a row past the end or an item that is not a label, so
        // callers can check the result instead of crashing.
        QLayoutItem* item = about.layout() ? about.layout()->itemAt(row) : nullptr;
        return item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
    }
    static QLabel* logo(const About& about) { return line(about, 0); }
    static QDialogButtonBox* buttons(const About& about) { return about.findChild<QDialogButtonBox*>(); }

private Q_SLOTS:
    void initTestCase()
    {
        // A failure here makes QtTest skip all the test functions, which could not work without
        // the themes.
        QVERIFY(m_icons.isValid());
        QVERIFY(writeTestTheme(m_icons.path(), QStringLiteral("about-test")));
        QVERIFY(writeTestTheme(m_icons.path(), QStringLiteral("no-logo"), true));
    }

    void layoutAndTexts()
    {
        const auto cfg = configure();
        About about;
        QCOMPARE(about.windowTitle(), QStringLiteral("About"));
        QVERIFY(qobject_cast<QVBoxLayout*>(about.layout()));
        // Logo, name, version, Qt version, then the buttons.
        QCOMPARE(about.layout()->count(), 5);
        // Collected with a check per row, since the comparisons below dereference these pointers.
        QList<QLabel*> labels;
        for (int row = 0; row < 4; ++row) {
            labels << line(about, row);
            QVERIFY2(labels.last(), qPrintable(QStringLiteral("row %1 is no label").arg(row)));
        }
        QCOMPARE(about.layout()->itemAt(4)->widget(), buttons(about));
        QCOMPARE(labels.at(1)->text(), QStringLiteral("Name: Velmora Test Agent"));
        QCOMPARE(labels.at(2)->text(), QStringLiteral("Version: 9.8.7"));
        QCOMPARE(labels.at(3)->text(), QStringLiteral("Qt version: " QT_VERSION_STR));
        for (QLabel* l : labels)
            QCOMPARE(l->alignment(), Qt::AlignCenter);
        QCOMPARE(buttons(about)->standardButtons(), QDialogButtonBox::Close);
        QVERIFY(logo(about)->autoFillBackground());
        // Half of the 694x102 test logo in each direction, so that image fits without distortion.
        QCOMPARE(logo(about)->minimumSize(), QSize(347, 51));
        // A window of its own even when given a parent.
        QWidget parent;
        // Declared after parent and so destroyed before it.
        About withParent(&parent);
        QVERIFY(!withParent.parentWidget());
        QVERIFY(withParent.isWindow());
    }

    void windowFlags()
    {
        const auto cfg = configure();
        About about;
        // The mask removes the window type bits and leaves the hints. The comparison is exact, so
        // an added minimize or maximize button would fail it.
        const Qt::WindowFlags hints = about.windowFlags() & ~Qt::WindowType_Mask;
        QCOMPARE(hints, Qt::WindowSystemMenuHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    }

    // The size is fixed before the values join the name and version lines, so
    // a long product name does not widen the window.
    void fixedSizeTakenBeforeTexts()
    {
        const auto shortCfg = configure();
        About shortName;
        // Equal minimum and maximum sizes are how a fixed size shows on a widget.
        QCOMPARE(shortName.minimumSize(), shortName.maximumSize());
        const QSize fixed = shortName.minimumSize();

        // 200 wide letters would need far more room than the short title, so a size computed after
        // the texts were set would differ from the first window's.
        const auto longCfg
            = configure({ QStringLiteral("APPLICATION_TITLE = ") + QString(200, QLatin1Char('W')) });
        About longName;
        QCOMPARE(longName.minimumSize(), fixed);
        QCOMPARE(longName.maximumSize(), fixed);
        longName.show();
        QVERIFY(QTest::qWaitForWindowExposed(&longName));
        // Checked again once shown, because the layout and the window system could still change
        // the size at that point.
        QCOMPARE(longName.size(), fixed);
    }

    void logoAndThemeFromConfiguration()
    {
        // Whatever was set before, construction sets the theme of the configuration.
        QIcon::setThemeSearchPaths({ QStringLiteral("/nonexistent") });
        QIcon::setThemeName(QStringLiteral("other"));
        const auto cfg = configure();
        About about;
        QCOMPARE(QIcon::themeSearchPaths(), QStringList { m_icons.path() });
        QCOMPARE(QIcon::themeName(), QStringLiteral("about-test"));
        QVERIFY(!about.windowIcon().isNull());

        const QPixmap shown = logo(about)->pixmap(Qt::ReturnByValue);
        QVERIFY(!shown.isNull());
        // Scaled to the label's size at construction, keeping the aspect ratio.
        QVERIFY2(shown.width() <= 347 && shown.height() <= 51 && shown.width() >= 340,
            qPrintable(QStringLiteral("%1x%2").arg(shown.width()).arg(shown.height())));
        // The logo's fill colour; the theme's icon is blue, so a mix-up of the two images would
        // show.
        QCOMPARE(shown.toImage().pixelColor(10, 10), QColor(200, 40, 40));
    }

    void missingLogoLeavesEmptyArea()
    {
        // This theme has an icon but no logo file.
        const auto cfg = configure({ QStringLiteral("QT5_THEME_NAME = no-logo") });
        About about;
        QVERIFY(logo(about)->pixmap(Qt::ReturnByValue).isNull());
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        // The label's minimum size must hold the space open even with no pixmap in it.
        QVERIFY(logo(about)->width() >= 347);
        QVERIFY(logo(about)->height() >= 51);
    }

    // One object, several modal runs, each ended a different way; the object
    // survives each of them.
    void sameDialogRunsAgain()
    {
        const auto cfg = configure();
        // The QPointer becomes null if a run deletes the dialog, which a plain pointer could not
        // reveal. That is also why the object is on the heap.
        QPointer<About> about = new About;
        // The Close button, the Escape key and a window close, in that order, each ending one run.
        const QList<std::function<void(About*)>> enders {
            [](About* a) { buttons(*a)->button(QDialogButtonBox::Close)->click(); },
            [](About* a) { QTest::keyClick(a, Qt::Key_Escape); },
            [](About* a) { a->close(); },
        };
        for (const auto& end : enders) {
            bool wasVisible = false;
            // exec() blocks, so the ender is queued first and fires from inside the modal loop.
            // Visibility is recorded before end(a) hides the window, and the captured locals stay
            // valid until exec() returns.
            QTimer::singleShot(0, about, [&, a = about.data()] {
                wasVisible = a->isVisible() && a->isModal();
                end(a);
            });
            about->exec();
            QVERIFY(wasVisible);
            // Must come before the next check, which dereferences the pointer.
            QVERIFY(about);
            QVERIFY(!about->isVisible());
        }
        // After three runs the line still holds the title once, so running again does not append
        // to the texts.
        QCOMPARE(line(*about, 1)->text(), QStringLiteral("Name: Velmora Test Agent"));
        delete about;
    }

    void closeDialogHides()
    {
        const auto cfg = configure();
        About about;
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        // Here the window was opened with show(), so hiding must work without a modal loop to end.
        about.closeDialog();
        QVERIFY(!about.isVisible());
    }
};

// Supplies main() with the application object that widgets need. The moc include below is required
// because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestAbout)
#include "tst_ui_about.moc"
