#pragma once

#include <QVariantMap>
#include <memory>

class About;
class TrayLink;
class VelmoraMessageDialog;

// The tray controller's two windows: the service's message dialog and the
// About dialog of the tray menu. Each is built the first time it is needed
// and then kept, so the same window reopens; most sessions open neither, and
// building them (Qt's fonts, styles, layouts) would slow every start.
class TrayDialogs
{
public:
    // link: where the user's confirmations of reading go; none: nowhere.
    explicit TrayDialogs(const TrayLink* link = nullptr);
    ~TrayDialogs();
    TrayDialogs(const TrayDialogs&) = delete;
    TrayDialogs& operator=(const TrayDialogs&) = delete;

    // Shows the service's message: the title tells its level. The dialog is
    // shown without taking the keyboard from the window the user works in.
    void displayMessage(const QVariantMap& data);

    // Runs the About dialog modally; when it is already open (perhaps
    // minimised or behind other windows) it is brought back instead.
    void about();

    // The dialogs, built on first call.
    VelmoraMessageDialog& messageDialog();
    About& aboutDialog();

    // Whether they have been built yet.
    bool hasMessageDialog() const { return msgDlg != nullptr; }
    bool hasAboutDialog() const { return aboutDlg != nullptr; }

private:
    // The user clicked the dialog's confirmation: REQ_ACK through the link.
    void sendConfirmation(const QString& messageId);

    std::unique_ptr<VelmoraMessageDialog> msgDlg;
    std::unique_ptr<About> aboutDlg;
    const TrayLink* link;
};
