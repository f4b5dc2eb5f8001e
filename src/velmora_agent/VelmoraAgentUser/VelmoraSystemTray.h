#pragma once

#include <QDateTime>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include <memory>
#include <optional>

class About;
class MessagesProcessor;
class QApplication;
class QMenu;
class QTimer;
class QWidget;
class VelmoraMessageDialog;

// The tray controller: the icon in the system tray and everything the agent
// does on the GUI thread. Its operations are split over several files by
// concern: construction and the way out (VelmoraSystemTray.cpp), the session
// time limits (SessionLimits.cpp), and the service's messages, scripts and
// the About menu (TrayActions.cpp).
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
    // The service's request to disconnect the remote display; switched off, so
    // it does nothing. It hides QObject::disconnect by name on purpose.
    void disconnect();
    void displayMessage(const QVariantMap& data);
    void executeScript(const QString& script);
    void logoff();
    void information(const QVariantMap& info);
    void about();
    void quit(bool logoff = false);

private:
    // Stops the link thread and frees it once it has ended (bounded wait).
    void releaseLink();

    QApplication* app = nullptr;
    QIcon icon;
    QIcon icon_online;
    QIcon icon_offline;
    std::unique_ptr<About> aboutDlg;
    std::unique_ptr<QMenu> menu;
    // Owned, but never destroyed while its thread may still run (see the destructor).
    MessagesProcessor* ipc = nullptr;
    QDateTime sessionStart;
    std::optional<long long> maxIdleTime;
    bool showIdleWarn = true;
    std::optional<long long> maxSessionTime;
    bool showMaxSessionWarn = true;
    std::unique_ptr<QTimer> timer;
    bool stopped = false;
    std::unique_ptr<VelmoraMessageDialog> msgDlg;
    int graceTimerShots = 6;

    friend class TestSessionLimits;
    friend class TestTrayController;
    friend class TestTrayActions;
};
