#pragma once

#include "MessageLine.h"

#include <QVariantMap>
#include <functional>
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
    // One that asks for a confirmation is not replaced by a later message:
    // that one waits behind it (MessageLine).
    void displayMessage(const QVariantMap& data);
    // Brings back the messages closed without their confirmation; false
    // when there is none.
    bool reopenUnconfirmed();
    int unconfirmed() const { return m_line.unconfirmed(); }
    // Told whenever the number of missing confirmations may have changed.
    void setUnconfirmedChanged(std::function<void(int)> callback)
    {
        m_unconfirmedChanged = std::move(callback);
    }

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
    // The dialog shows the line's current entry, or closes.
    void showCurrent();
    void dismissed();

    MessageLine m_line;
    // The dialog's dismissal that follows a confirmation is not a close.
    bool m_confirming = false;
    std::function<void(int)> m_unconfirmedChanged;

    std::unique_ptr<VelmoraMessageDialog> msgDlg;
    std::unique_ptr<About> aboutDlg;
    const TrayLink* link;
};
