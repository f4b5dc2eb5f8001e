#pragma once

#include "CountdownWindow.h"
#include "DesktopNotifier.h"
#include "IdlePresence.h"
#include "SessionLock.h"
#include "SessionPolicy.h"
#include "TrayDialogs.h"
#include "TrayIconImages.h"
#include "TrayLink.h"
#include "UserStateTracker.h"
#include "ipc/session/Messages.h"

#include <QDateTime>
#include <QSystemTrayIcon>
#include <QVariantMap>
#include <memory>
#include <optional>

class About;
class QAction;
class QApplication;
class QMenu;
class QTimer;
class QWidget;
class VelmoraMessageDialog;

// The tray controller: the icon in the system tray and everything the agent
// does on the GUI thread. It wires the pieces together and keeps the slots;
// each concern lives in its own piece: the images and tooltip
// (TrayIconImages), the service link's lifetime (TrayLink), the session
// limits' state machines (SessionPolicy) and their warnings on the desktop
// (DesktopNotifier).
class VelmoraSystemTray : public QSystemTrayIcon
{
    Q_OBJECT

public:
    // Throws agent::AgentError with a fixed text when the icon or the service is unavailable.
    explicit VelmoraSystemTray(QApplication* app_, QWidget* parent = nullptr);
    ~VelmoraSystemTray() override;

    void setOffline();
    void setOnline();

public Q_SLOTS:
    void checkTimers();
    void checkMaxSession();
    void checkIdle();
    // Tells the service of a change of the user's state, where it reads them.
    void reportState();
    // The service's request to disconnect the remote display; switched off, so
    // it does nothing. It hides QObject::disconnect by name on purpose.
    void disconnect();
    void displayMessage(const QVariantMap& data);
    void executeScript(const QString& script);
    void logoff();
    void information(const QVariantMap& info);
    void about();
    void quit(bool logoff = false);
    // The user asks the service for more time (notification action, countdown button).
    void requestExtension();

private:
    void endSession(SessionPolicy::End reason);
    void checkLock();
    // The session's length so far, on the monotonic clock.
    double elapsedSeconds() const;
    // The countdown of the last minute, built when first needed.
    CountdownWindow& countdownWindow();
    // What the service says about more time: the offer, or why it refused.
    void applyExtensionOffer(const agent::PolicyMessage& message);

    QApplication* app = nullptr;
    std::unique_ptr<TrayIconImages> m_images;
    std::unique_ptr<QMenu> menu;
    QAction* m_unconfirmedAction = nullptr;
    TrayLink ipc;
    // The session's start on the wall clock (for showing) and on the
    // monotonic clock (for measuring it).
    QDateTime sessionStart;
    qint64 m_sessionStartMSecs = 0;
    SessionPolicy m_policy;
    // Idle inhibitors that hold the idle limit off, within their bound.
    std::unique_ptr<IdlePresence> m_presence;
    // The lock step and the locked limit.
    SessionLock m_lock;
    // This tick's idle reading, taken once for the idle and the lock checks.
    std::optional<SessionPolicy::IdleReading> m_tickReading;
    // The limit warnings on the desktop (SESSION_NOTIFY).
    std::unique_ptr<DesktopNotifier> m_notifier;
    std::unique_ptr<CountdownWindow> m_countdown;
    qint64 m_extendSeconds = 0;
    qint64 m_extendsLeft = 0;
    // The service reads state reports (its MSG_INFORMATION says "states").
    bool m_serviceReadsStates = false;
    UserStateTracker m_stateTracker;
    // The 5-second check; a child of the tray (named "checkTimer"), so it
    // goes with it.
    QTimer* timer = nullptr;
    bool stopped = false;
    // The message and About dialogs, built when first needed.
    TrayDialogs m_dialogs { &ipc };
};
