#include "VelmoraMessageDialog.h"

#include "Globals.h"
#include "ui_message_dialog.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>

namespace {

// A web address in running text: up to the next blank or angle bracket or
// quote; punctuation that ends a sentence after it is not part of it.
const QRegularExpression kAddress(
    QStringLiteral(R"((?:https?://|www\.)[^\s<>"]+)"), QRegularExpression::CaseInsensitiveOption);
const QString kTrailing = QStringLiteral(".,;:!?)]}'");

QUrl addressUrl(const QString& address)
{
    return QUrl::fromUserInput(address);
}

} // namespace

VelmoraMessageDialog::VelmoraMessageDialog(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui_VelmoraMessageDialog)
{
    ui->setupUi(this);
    // A message arrives while the user types elsewhere: it must neither take
    // the keyboard (Qt tells the window manager so: user time 0 on mapping)
    // nor be closed by a Return meant for another window, so no button
    // answers Return; Space, Escape and a click still close it.
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Wrapped at the window's width; a token wider than that (a long
    // address, a path) breaks anywhere instead of running off the right.
    ui->message->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // It reads as the window's text, not as an input field.
    QPalette palette = ui->message->palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::Window));
    ui->message->setPalette(palette);
    connect(ui->message, &QTextBrowser::anchorClicked, this, &VelmoraMessageDialog::openLink);
    ui->more->hide();
    // Confirming is a deliberate click (or Space on the button reached with
    // Tab): never the default, so neither Return nor Escape confirms.
    confirmButton = ui->confirm;
    confirmButton->setText(translate("msgDialog", "I have read this"));
    confirmButton->setAutoDefault(false);
    confirmButton->setDefault(false);
    confirmButton->setFocusPolicy(Qt::TabFocus);
    confirmButton->hide();
    connect(confirmButton, &QPushButton::clicked, this, [this] {
        const QString id = confirmationId;
        askConfirmation({});
        Q_EMIT confirmed(id);
        closeDialog();
    });
    for (QAbstractButton* button : ui->buttonBox->buttons()) {
        if (auto* push = qobject_cast<QPushButton*>(button)) {
            push->setAutoDefault(false);
            push->setDefault(false);
        }
    }
}

VelmoraMessageDialog::~VelmoraMessageDialog() = default;

void VelmoraMessageDialog::fillDocument(QTextDocument& document, const QString& text)
{
    document.clear();
    QTextCursor cursor(&document);
    const QTextCharFormat plain = cursor.charFormat();
    int done = 0;
    auto matches = kAddress.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        QString address = match.captured();
        while (!address.isEmpty() && kTrailing.contains(address.back()))
            address.chop(1);
        const QUrl url = addressUrl(address);
        if (!url.isValid())
            continue;
        cursor.insertText(text.mid(done, match.capturedStart() - done), plain);
        QTextCharFormat link = plain;
        link.setAnchor(true);
        link.setAnchorHref(url.toString());
        link.setForeground(QGuiApplication::palette().link());
        link.setFontUnderline(true);
        cursor.insertText(address, link);
        done = match.capturedStart() + address.size();
    }
    cursor.insertText(text.mid(done), plain);
}

void VelmoraMessageDialog::displayMessage(const QString& message)
{
    fillDocument(*ui->message->document(), message);
    // Every message opens at its beginning, wherever the last one was left.
    ui->message->verticalScrollBar()->setValue(0);
    // Not raised or activated: a message must not steal the user's focus.
    show();
}

QString VelmoraMessageDialog::text() const
{
    return ui->message->toPlainText();
}

QTextDocument* VelmoraMessageDialog::document() const
{
    return ui->message->document();
}

void VelmoraMessageDialog::askConfirmation(const QString& messageId)
{
    confirmationId = messageId;
    confirmButton->setVisible(!messageId.isEmpty());
}

void VelmoraMessageDialog::setWaiting(int count)
{
    ui->more->setVisible(count > 0);
    if (count > 0)
        ui->more->setText(translate("msgDialog", "%n more message(s) after this one", count));
}

void VelmoraMessageDialog::openLink(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        QDesktopServices::openUrl(url);
}

void VelmoraMessageDialog::closeDialog()
{
    hide();
    Q_EMIT dismissed();
}

void VelmoraMessageDialog::reject()
{
    closeDialog();
}

void VelmoraMessageDialog::closeEvent(QCloseEvent* event)
{
    // An accepted close lets Qt destroy the native window, and the next
    // message would build it anew; hiding keeps it for reuse.
    event->ignore();
    closeDialog();
}
