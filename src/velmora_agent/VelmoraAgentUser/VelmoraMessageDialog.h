#pragma once

#include <QDialog>
#include <memory>

class QPushButton;
class QTextDocument;
class QUrl;
class Ui_VelmoraMessageDialog;

// The one window that shows the service's messages. It never takes the
// keyboard on its own, and Return does not close it. The text is plain
// text: every character is shown as sent, wrapped to the window's width (a
// word wider than the window anywhere), and its web addresses are links
// that open in the desktop's browser.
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
    // How many messages follow this one (a line under the text; 0: none).
    void setWaiting(int count);
    // The text as shown, and the document that shows it.
    QString text() const;
    QTextDocument* document() const;

    // The plain text into the document, web addresses (http, https, www.)
    // as links; nothing of it is read as markup.
    static void fillDocument(QTextDocument& document, const QString& text);

Q_SIGNALS:
    void confirmed(const QString& messageId);
    // The user closed the dialog (Close, Escape, the title bar, or after
    // confirming).
    void dismissed();

public Q_SLOTS:
    void closeDialog();

protected:
    // Escape closes it like closeDialog does.
    void reject() override;
    // The title bar's close button hides the dialog like closeDialog does.
    void closeEvent(QCloseEvent* event) override;

private:
    // Only web addresses go to the browser.
    static void openLink(const QUrl& url);

    std::unique_ptr<Ui_VelmoraMessageDialog> ui;
    QPushButton* confirmButton = nullptr;
    QString confirmationId;
};
