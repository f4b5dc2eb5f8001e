#pragma once

#include <QDialog>
#include <memory>

class QPushButton;
class Ui_VelmoraMessageDialog;

// The one window that shows the service's messages. It never takes the
// keyboard on its own, and Return does not close it.
class VelmoraMessageDialog : public QDialog
{
    Q_OBJECT

public:
    explicit VelmoraMessageDialog(QWidget* parent = nullptr);
    ~VelmoraMessageDialog() override;

    void displayMessage(const QString& message);
    // The next message shown asks the user to confirm reading it (a button
    // that sends confirmed(id)); an empty id: it does not.
    void askConfirmation(const QString& messageId);

Q_SIGNALS:
    void confirmed(const QString& messageId);

public Q_SLOTS:
    void closeDialog();

protected:
    // The title bar's close button hides the dialog like closeDialog does.
    void closeEvent(QCloseEvent* event) override;

private:
    std::unique_ptr<Ui_VelmoraMessageDialog> ui;
    QPushButton* confirmButton = nullptr;
    QString confirmationId;
};
