#pragma once

#include <QIcon>

class QSystemTrayIcon;

// The tray icon's images: the source icon from the configuration, the
// online image (one pixmap at the source's first size) and the offline
// image (the online outline in flat gray), and the tooltip of each state.
class TrayIconImages
{
public:
    // Reads the configuration. Throws agent::AgentError with a fixed text when
    // the icon or its sizes are not available.
    TrayIconImages();

    const QIcon& icon() const { return m_icon; }
    const QIcon& online() const { return m_online; }
    const QIcon& offline() const;

    void showOnline(QSystemTrayIcon& tray) const;
    void showOffline(QSystemTrayIcon& tray) const;

private:
    QIcon m_icon;
    QIcon m_online;
    QSize m_size;
    // Built on first use (offline()).
    mutable QIcon m_offline;
};
