// The message dialog on its own: the form's text widget, its Close control,
// and that a long text stays readable in a window whose size is fixed.
#include "VelmoraMessageDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLibraryInfo>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTranslator>
#include <QWindow>
#include <QtTest>

class TestMessageDialog : public QObject
{
    Q_OBJECT

private:
    static QLabel* messageWidget(VelmoraMessageDialog& dlg)
    {
        return dlg.findChild<QLabel*>(QStringLiteral("message"));
    }

private Q_SLOTS:
    void startsHidden()
    {
        VelmoraMessageDialog dlg;
        QVERIFY(!dlg.isVisible());
        QVERIFY(messageWidget(dlg));
    }

    // Markup from the service is shown as it stands, not interpreted.
    void showsPlainText()
    {
        VelmoraMessageDialog dlg;
        const QString text = QStringLiteral("<b>bold</b> & <a href=\"x\">link</a>");
        dlg.displayMessage(text);
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        QLabel* label = messageWidget(dlg);
        QCOMPARE(label->text(), text);
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(!label->openExternalLinks());
    }

    void replacesTextInPlace()
    {
        VelmoraMessageDialog dlg;
        dlg.displayMessage(QStringLiteral("first"));
        dlg.displayMessage(QString());
        QCOMPARE(messageWidget(dlg)->text(), QString());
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
        QCOMPARE(messageWidget(dlg)->text(), QStringLiteral("two"));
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
        QCOMPARE(messageWidget(dlg)->text(), QStringLiteral("two"));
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
        auto* area = dlg.findChild<QScrollArea*>();
        QVERIFY(area);
        QLabel* label = messageWidget(dlg);
        QVERIFY(label->width() <= area->viewport()->width());
        QTRY_VERIFY(area->verticalScrollBar()->isVisible());
        QVERIFY(area->verticalScrollBar()->maximum() > 0);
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
        QScrollBar* bar = dlg.findChild<QScrollArea*>()->verticalScrollBar();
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
