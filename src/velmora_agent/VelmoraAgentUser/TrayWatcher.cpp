/*
 * Reports a tray that appears later through two independent sources feeding one signal, so a
 * receiver must cope with being told more than once.
 */
#include "TrayWatcher.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QSystemTrayIcon>

const QString TrayWatcher::kStatusNotifierWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

TrayWatcher::TrayWatcher(QObject* parent)
    : QObject(parent)
{
    m_statusNotifier = new QDBusServiceWatcher(kStatusNotifierWatcherService, QDBusConnection::sessionBus(),
        QDBusServiceWatcher::WatchForRegistration, this);
    connect(m_statusNotifier, &QDBusServiceWatcher::serviceRegistered, this, &TrayWatcher::trayAppeared);

    connect(&m_poll, &QTimer::timeout, this, &TrayWatcher::poll);
    m_poll.start(kPollIntervalMs);
}

void TrayWatcher::poll()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    // Only the polling ends here; the bus watcher keeps reporting later registrations.
    m_poll.stop();
    emit trayAppeared();
}
