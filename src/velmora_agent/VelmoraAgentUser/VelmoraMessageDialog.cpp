#include "VelmoraMessageDialog.h"

#include "ui_message_dialog.h"

#include <QCloseEvent>

VelmoraMessageDialog::VelmoraMessageDialog(QWidget* parent)
    : QDialog(parent)
    , ui(new Ui_VelmoraMessageDialog)
{
    ui->setupUi(this);
}

VelmoraMessageDialog::~VelmoraMessageDialog() = default;

void VelmoraMessageDialog::displayMessage(const QString& message)
{
    ui->message->setText(message);
    // Not raised or activated: a message must not steal the user's focus.
    show();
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
