#include "VelmoraMessageDialog.h"

#include "ui_message_dialog.h"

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
