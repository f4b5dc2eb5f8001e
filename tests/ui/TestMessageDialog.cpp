// The message dialog on its own: the form's text widget, its Close control,
// and that a long text stays readable in a window whose size is fixed.
#include "VelmoraMessageDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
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
};

QTEST_MAIN(TestMessageDialog)
#include "TestMessageDialog.moc"
