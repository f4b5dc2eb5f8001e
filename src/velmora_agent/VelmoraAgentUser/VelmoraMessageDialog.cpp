#include "VelmoraMessageDialog.h"

#include "ui_message_dialog.h"

#include <QCloseEvent>
#include <QPushButton>
#include <QScrollBar>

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
    // Confirming is a deliberate click (or Space on the button reached with
    // Tab): never the default, so neither Return nor Escape confirms.
    confirmButton = ui->confirm;
    confirmButton->setText(tr("I have read this"));
    confirmButton->setAutoDefault(false);
    confirmButton->setDefault(false);
    confirmButton->setFocusPolicy(Qt::TabFocus);
    confirmButton->hide();
    connect(confirmButton, &QPushButton::clicked, this, [this] {
        const QString id = confirmationId;
        askConfirmation({});
        closeDialog();
        Q_EMIT confirmed(id);
    });
    for (QAbstractButton* button : ui->buttonBox->buttons()) {
        if (auto* push = qobject_cast<QPushButton*>(button)) {
            push->setAutoDefault(false);
            push->setDefault(false);
        }
    }
}

VelmoraMessageDialog::~VelmoraMessageDialog() = default;

void VelmoraMessageDialog::displayMessage(const QString& message)
{
    ui->message->setText(message);
    // Every message opens at its beginning, wherever the last one was left.
    ui->scrollArea->verticalScrollBar()->setValue(0);
    // Not raised or activated: a message must not steal the user's focus.
    show();
}

void VelmoraMessageDialog::askConfirmation(const QString& messageId)
{
    confirmationId = messageId;
    confirmButton->setVisible(!messageId.isEmpty());
}

void VelmoraMessageDialog::closeDialog()
{
    hide();
}

void VelmoraMessageDialog::closeEvent(QCloseEvent* event)
{
    // An accepted close lets Qt destroy the native window, and the next
    // message would build it anew; hiding keeps it for reuse.
    event->ignore();
    hide();
}
