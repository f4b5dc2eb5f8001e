/*
 * Loads the tray icon from a configured file or an icon theme, reduces it to one online pixmap and
 * derives the gray offline image from that. The constructor either leaves a usable online image or
 * throws, so the show methods need no check of their own; each sets image and tooltip together.
 */
#include "TrayIconImages.h"

#include "Globals.h"
#include "config/Config.h"
#include "log/Logger.h"
#include "utils/Errors.h"

#include <QBitmap>
#include <QFileInfo>
#include <QPixmap>
#include <QSystemTrayIcon>

TrayIconImages::TrayIconImages()
{
    const agent::Config& cfg = agent::config();

    // A configured path that is not an existing file falls through to the theme instead of
    // failing.
    if (cfg.QT5_USES_FAVICON_FILE && QFileInfo(cfg.QT5_FAVICON_FILE).isFile()) {
        agent::logger.warn(QStringLiteral("Create tray icon from static file %1").arg(cfg.QT5_FAVICON_FILE));
        m_icon = QIcon(cfg.QT5_FAVICON_FILE);
    } else {
        // Search path and theme name are application-wide Qt settings and must be in place before
        // the fromTheme lookup.
        QIcon::setThemeSearchPaths({ cfg.IMG_DIR });
        QIcon::setThemeName(cfg.QT5_THEME_NAME);
        m_icon = QIcon::fromTheme(cfg.QT5_ICON_FILE);
    }
    if (m_icon.isNull())
        throw agent::AgentError(QStringLiteral("Tray icon not available"));

    // An icon can be non-null and still offer no size, hence the second check before first().
    const QList<QSize> sizes = m_icon.availableSizes(QIcon::Normal, QIcon::Off);
    if (sizes.isEmpty())
        throw agent::AgentError(QStringLiteral("Tray icon sizes not available"));
    const QSize size = sizes.first();

    m_online = QIcon(m_icon.pixmap(size));
    m_size = size;
}

const QIcon& TrayIconImages::offline() const
{
    // Made when first shown: most sessions never lose the service, and the
    // start should not pay for an image nobody sees.
    if (m_offline.isNull()) {
        // The online image's outline in flat gray.
        QPixmap offline = m_online.pixmap(m_size);
        // The mask must be taken before fill() overwrites the pixels it is read from; setMask()
        // then cuts the gray back to the icon's shape.
        const QBitmap mask
            = offline.createMaskFromColor(QColor(QStringLiteral("transparent")), Qt::MaskInColor);
        offline.fill(QColor(QStringLiteral("gray")));
        offline.setMask(mask);
        m_offline = QIcon(offline);
    }
    return m_offline;
}

void TrayIconImages::showOnline(QSystemTrayIcon& tray) const
{
    tray.setIcon(m_online);
    tray.setToolTip(
        QStringLiteral("%1: %2").arg(agent::config().APPLICATION_TITLE, translate("agent", "Online")));
}

void TrayIconImages::showOffline(QSystemTrayIcon& tray) const
{
    tray.setIcon(offline());
    tray.setToolTip(
        QStringLiteral("%1: %2").arg(agent::config().APPLICATION_TITLE, translate("agent", "Offline")));
}
