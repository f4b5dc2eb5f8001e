#pragma once

#include <QObject>
#include <QTimer>

class QDBusServiceWatcher;

// Tells when a system tray appears after start-up: a StatusNotifier watcher
// taking its name on the session bus, or a tray that Qt can put the icon in
// (on X11, an XEmbed tray taking the _NET_SYSTEM_TRAY_S<screen> selection,
// which Qt's X11 platform follows). The agent uses it only when it started
// without a tray (TRAY_REQUIRED false).
class TrayWatcher : public QObject
{
    Q_OBJECT

public:
    static const QString kStatusNotifierWatcherService;
    // How often the XEmbed selection is looked at while no tray is there.
    static constexpr int kPollIntervalMs = 1000;

    explicit TrayWatcher(QObject* parent = nullptr);

Q_SIGNALS:
    // Once per appearance of the watcher's name, once for the first tray Qt sees.
    void trayAppeared();

private:
    void poll();

    QDBusServiceWatcher* m_statusNotifier = nullptr;
    // Qt keeps no signal of its own for it in its public API: the selection
    // owner is looked at through QSystemTrayIcon::isSystemTrayAvailable(),
    // which on X11 reads what the platform already follows (no round trip).
    QTimer m_poll;
};
