#pragma once

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSize>
#include <QString>

// Writes a small icon theme into dir: a theme named name with a window icon
// and, unless withoutLogo, a wide logo. The images are single colours so the
// tests can tell them apart.
inline bool writeTestTheme(const QString& dir, const QString& name, bool withoutLogo = false)
{
    const QString themeDir = dir + QLatin1Char('/') + name;
    if (!QDir().mkpath(themeDir + QStringLiteral("/scalable")))
        return false;
    QFile index(themeDir + QStringLiteral("/index.theme"));
    if (!index.open(QIODevice::WriteOnly))
        return false;
    index.write("[Icon Theme]\nName=Test\nDirectories=scalable\n\n"
                "[scalable]\nSize=64\nMinSize=8\nMaxSize=1024\nType=Scalable\n");
    index.close();
    QImage icon(64, 64, QImage::Format_ARGB32);
    icon.fill(QColor(0, 120, 200));
    if (!icon.save(themeDir + QStringLiteral("/scalable/test-icon.png")))
        return false;
    if (withoutLogo)
        return true;
    QImage logo(694, 102, QImage::Format_ARGB32);
    logo.fill(QColor(200, 40, 40));
    return logo.save(themeDir + QStringLiteral("/scalable/test-logo.png"));
}
