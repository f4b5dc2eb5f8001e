// The message dialog on its own: the form's text widget, its Close control,
// and that a long text stays readable in a window whose size is fixed:
// every character within the width, web addresses as links.
#include "VelmoraMessageDialog.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLibraryInfo>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextLayout>
#include <QTranslator>
#include <QWindow>
#include <QtTest>

// Takes the links the dialog hands to the desktop (QDesktopServices).
class LinkCatcher : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl& url) { opened.append(url); }
};

class TestMessageDialog : public QObject
{
    Q_OBJECT

private:
    static QTextBrowser* messageWidget(VelmoraMessageDialog& dlg)
    {
        return dlg.findChild<QTextBrowser*>(QStringLiteral("message"));
    }

    // The widest laid-out line of the text, against the width it has.
    static bool everyLineFits(QTextBrowser* view, QString* why)
    {
        const qreal width = view->document()->textWidth();
        for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next()) {
            const QTextLayout* layout = b.layout();
            for (int i = 0; i < layout->lineCount(); ++i) {
                const QTextLine line = layout->lineAt(i);
                if (line.naturalTextWidth() > width + 0.5) {
                    *why = QStringLiteral("line %1 of block %2: %3 px in %4 px")
                               .arg(i)
                               .arg(b.blockNumber())
                               .arg(line.naturalTextWidth())
                               .arg(width);
                    return false;
                }
            }
        }
        return view->document()->size().width() <= view->viewport()->width() + 0.5;
    }

private Q_SLOTS:
    void startsHidden()
    {
        VelmoraMessageDialog dlg;
        QVERIFY(!dlg.isVisible());
        QVERIFY(messageWidget(dlg));
    }

    // Markup from the service is shown as it stands, not interpreted: no
    // bold, no link from an anchor tag; only a web address is a link.
    void showsPlainText()
    {
        VelmoraMessageDialog dlg;
        const QString text = QStringLiteral(
            "<b>bold</b> & <a href=\"file:///etc/passwd\">link</a> see https://example.org/a.");
        dlg.displayMessage(text);
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QCOMPARE(dlg.text(), text);
        QStringList anchors;
        for (QTextBlock b = dlg.document()->begin(); b.isValid(); b = b.next()) {
            for (auto it = b.begin(); !it.atEnd(); ++it) {
                const QTextFragment f = it.fragment();
                QVERIFY(f.charFormat().fontWeight() <= QFont::Normal);
                if (f.charFormat().isAnchor())
                    anchors << f.text() + QLatin1Char('=') + f.charFormat().anchorHref();
            }
        }
        // The full stop that ends the sentence is not part of the address.
        QCOMPARE(anchors, QStringList { QStringLiteral("https://example.org/a=https://example.org/a") });
        QVERIFY(!messageWidget(dlg)->openExternalLinks());
    }

    // A word or address wider than the window breaks anywhere: every
    // character stays within the width, on every line, with no horizontal
    // scrolling; the text reads back whole.
    void longTokensStayWithinTheWidth_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("one long word") << QString(300, QLatin1Char('W'));
        QTest::newRow("a long address in a sentence") << QStringLiteral("Read https://intranet.example.org/")
                + QString(200, QLatin1Char('x')) + QStringLiteral("/page before the update.");
        QString lines;
        for (int i = 0; i < 8; ++i)
            lines += (i % 2 ? QStringLiteral("short line %1\n").arg(i)
                            : QStringLiteral("\\\\server\\share\\") + QString(120, QLatin1Char('d'))
                        + QLatin1Char('\n'));
        QTest::newRow("a long token on every other line") << lines;
    }
    void longTokensStayWithinTheWidth()
    {
        QFETCH(QString, text);
        VelmoraMessageDialog dlg;
        dlg.setFixedSize(dlg.size());
        dlg.displayMessage(text);
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QTextBrowser* view = messageWidget(dlg);
        QCOMPARE(view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QString why;
        QVERIFY2(everyLineFits(view, &why), qPrintable(why));
        QCOMPARE(view->horizontalScrollBar()->maximum(), 0);
        QCOMPARE(dlg.text(), text);
        // Selected and copied, every character comes back.
        view->selectAll();
        view->copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
    }

    // A click on a web address hands it to the desktop's browser; only web
    // addresses are handed on.
    void linkClickOpensTheBrowser()
    {
        LinkCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
        auto restore = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); });
        VelmoraMessageDialog dlg;
        dlg.setFixedSize(dlg.size());
        const QString address = QStringLiteral("https://status.example.org/maintenance?id=42");
        dlg.displayMessage(QStringLiteral("Details: ") + address + QStringLiteral(" (intranet)"));
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QTextBrowser* view = messageWidget(dlg);
        QTextCursor cursor(view->document());
        cursor.setPosition(int(QStringLiteral("Details: ").size()) + 5);
        const QPoint at = view->cursorRect(cursor).center();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        QTRY_COMPARE(catcher.opened, QList<QUrl> { QUrl(address) });
        // The text around it is no link.
        cursor.setPosition(2);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->cursorRect(cursor).center());
        QCOMPARE(catcher.opened.size(), 1);
    }

    // The line that says how many messages wait behind this one.
    void waitingLine()
    {
        VelmoraMessageDialog dlg;
        auto* more = dlg.findChild<QLabel*>(QStringLiteral("more"));
        QVERIFY(more);
        dlg.displayMessage(QStringLiteral("first"));
        QVERIFY(!more->isVisible());
        dlg.setWaiting(2);
        QVERIFY(more->isVisible());
        QVERIFY2(more->text().startsWith(QLatin1String("2 more message")), qPrintable(more->text()));
        dlg.setWaiting(0);
        QVERIFY(!more->isVisible());
    }

    void replacesTextInPlace()
    {
        VelmoraMessageDialog dlg;
        dlg.displayMessage(QStringLiteral("first"));
        dlg.displayMessage(QString());
        QCOMPARE(dlg.text(), QString());
        QVERIFY(dlg.isVisible());
    }

    void closeControlHidesForTheNextMessage()
    {
        VelmoraMessageDialog dlg;
        dlg.displayMessage(QStringLiteral("one"));
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        auto* buttons = dlg.findChild<QDialogButtonBox*>();
        QVERIFY(buttons);
        QAbstractButton* close = buttons->button(QDialogButtonBox::Close);
        QVERIFY(close);
        close->click();
        QVERIFY(!dlg.isVisible());
        dlg.displayMessage(QStringLiteral("two"));
        QVERIFY(dlg.isVisible());
        QCOMPARE(dlg.text(), QStringLiteral("two"));
        dlg.closeDialog();
        QVERIFY(!dlg.isVisible());
    }

    // The title bar's close button hides the dialog and keeps its native
    // window, so the next message does not build a new one.
    void windowCloseHidesAndKeepsTheWindow()
    {
        VelmoraMessageDialog dlg;
        dlg.displayMessage(QStringLiteral("one"));
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QWindow* native = dlg.windowHandle();
        QVERIFY(native);
        native->close(); // refused (false): the dialog hides itself instead
        QVERIFY(!dlg.isVisible());
        QVERIFY(native->handle());
        dlg.displayMessage(QStringLiteral("two"));
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QCOMPARE(dlg.windowHandle(), native);
        QCOMPARE(dlg.text(), QStringLiteral("two"));
    }

    // With the size fixed as the tray controller fixes it, a long text wraps
    // to the window's width and scrolls instead of growing the window.
    void longTextWrapsAndScrolls()
    {
        VelmoraMessageDialog dlg;
        dlg.setFixedSize(dlg.size());
        const QSize fixed = dlg.size();
        QString text;
        for (int i = 0; i < 300; ++i)
            text += QStringLiteral("word%1 ").arg(i);
        text += QStringLiteral("\nlast line");
        dlg.displayMessage(text);
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QCOMPARE(dlg.size(), fixed);
        QTextBrowser* view = messageWidget(dlg);
        QString why;
        QVERIFY2(everyLineFits(view, &why), qPrintable(why));
        QTRY_VERIFY(view->verticalScrollBar()->isVisible());
        QVERIFY(view->verticalScrollBar()->maximum() > 0);
    }

    // Under a Spanish locale the button speaks Spanish: Qt's own catalogue,
    // found as the agent's start-up looks for it ("qtbase_" and the locale's
    // name, in Qt's translations folder).
    void closeButtonInSpanish()
    {
        QTranslator qt;
        if (!qt.load(QStringLiteral("qtbase_es_ES"), QLibraryInfo::location(QLibraryInfo::TranslationsPath)))
            QFAIL("Qt's own translations are missing (qttranslations5-l10n, scripts/install-deps.sh)");
        QCoreApplication::installTranslator(&qt);
        auto restore = qScopeGuard([&] { QCoreApplication::removeTranslator(&qt); });
        VelmoraMessageDialog dlg;
        QCOMPARE(dlg.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close)->text(),
            QStringLiteral("Cerrar"));
    }

    // A second long message opens at its top, wherever the reader left the
    // first one; also when the dialog was closed in between.
    void eachMessageStartsAtTheTop_data()
    {
        QTest::addColumn<bool>("closeBetween");
        QTest::newRow("dialog still open") << false;
        QTest::newRow("dialog closed in between") << true;
    }
    void eachMessageStartsAtTheTop()
    {
        QFETCH(bool, closeBetween);
        VelmoraMessageDialog dlg;
        dlg.setFixedSize(dlg.size());
        auto longText = [](const QString& word) {
            QString text;
            for (int i = 0; i < 300; ++i)
                text += QStringLiteral("%1%2 ").arg(word).arg(i);
            return text;
        };
        dlg.displayMessage(longText(QStringLiteral("first")));
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QScrollBar* bar = messageWidget(dlg)->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        bar->setValue(bar->maximum());
        QVERIFY(bar->value() > 0);
        if (closeBetween)
            dlg.closeDialog();
        dlg.displayMessage(longText(QStringLiteral("second")));
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QTRY_VERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), 0);
    }

    // The window manager is told not to give the dialog the keyboard, and
    // Return never closes it, not even when it has the focus: a Return
    // typed for another window must not dismiss a message unread. Escape
    // and Space on the button still close it.
    void returnDoesNotClose()
    {
        VelmoraMessageDialog dlg;
        QVERIFY(dlg.testAttribute(Qt::WA_ShowWithoutActivating));
        dlg.displayMessage(QStringLiteral("read me"));
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        auto* close
            = qobject_cast<QPushButton*>(dlg.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close));
        QVERIFY(close);
        QVERIFY(!close->isDefault());
        QVERIFY(!close->autoDefault());

        dlg.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        for (QWidget* target : { static_cast<QWidget*>(&dlg), static_cast<QWidget*>(close) }) {
            target->setFocus();
            QTest::keyClick(target, Qt::Key_Return);
            QTest::keyClick(target, Qt::Key_Enter);
            QVERIFY(dlg.isVisible());
        }
        QTest::keyClick(close, Qt::Key_Space);
        QVERIFY(!dlg.isVisible());
        dlg.displayMessage(QStringLiteral("again"));
        QTest::keyClick(&dlg, Qt::Key_Escape);
        QVERIFY(!dlg.isVisible());
    }

    // The confirmation of reading: offered only for a message that asks for
    // it, never the default, so Return and Escape (even with the focus on
    // it) do not confirm; a click does, once, with the message's id.
    void confirmationOnlyByClick()
    {
        VelmoraMessageDialog dlg;
        QSignalSpy confirmed(&dlg, &VelmoraMessageDialog::confirmed);
        auto* confirm = dlg.findChild<QPushButton*>(QStringLiteral("confirm"));
        QVERIFY(confirm);
        QCOMPARE(confirm->text(), QStringLiteral("I have read this"));

        dlg.askConfirmation({});
        dlg.displayMessage(QStringLiteral("plain"));
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QVERIFY(!confirm->isVisible());

        dlg.askConfirmation(QStringLiteral("7"));
        dlg.displayMessage(QStringLiteral("must be read"));
        QVERIFY(confirm->isVisible());
        QVERIFY(!confirm->isDefault() && !confirm->autoDefault());
        dlg.activateWindow();
        confirm->setFocus();
        for (QWidget* target : { static_cast<QWidget*>(confirm), static_cast<QWidget*>(&dlg) }) {
            QTest::keyClick(target, Qt::Key_Return);
            QTest::keyClick(target, Qt::Key_Enter);
        }
        QVERIFY(dlg.isVisible());
        QTest::keyClick(confirm, Qt::Key_Escape);
        QVERIFY(!dlg.isVisible());
        QCOMPARE(confirmed.size(), 0);

        // Closed unconfirmed, the button is still offered until a click.
        dlg.displayMessage(QStringLiteral("must be read"));
        QVERIFY(confirm->isVisible());
        QTest::mouseClick(confirm, Qt::LeftButton);
        QCOMPARE(confirmed.size(), 1);
        QCOMPARE(confirmed.first().first().toString(), QStringLiteral("7"));
        QVERIFY(!dlg.isVisible());
        dlg.displayMessage(QStringLiteral("next, no confirmation asked"));
        QVERIFY(!confirm->isVisible());
    }
};

QTEST_MAIN(TestMessageDialog)
#include "tst_ui_message_dialog.moc"
