#pragma once

#include <QProcess>
#include <QSize>
#include <QString>
#include <QStringList>

// A user's pointer and keys on the test desktop's X server, through xdotool.
namespace service_test {

// xdotool's output, trimmed; empty when it failed.
inline QString xdotool(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    if (!process.waitForFinished(15000) || process.exitCode() != 0)
        return QString();
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

// The first visible window whose name matches the pattern, "" when none;
// waitForIt: until one appears (xdotool's own wait).
inline QString visibleWindow(const QString& namePattern, bool waitForIt = false)
{
    QStringList arguments { QStringLiteral("search") };
    if (waitForIt)
        arguments << QStringLiteral("--sync");
    arguments << QStringLiteral("--onlyvisible") << QStringLiteral("--name") << namePattern;
    return xdotool(arguments).section(QLatin1Char('\n'), 0, 0);
}

// The window's size; empty when it cannot be read.
inline QSize windowSize(const QString& window)
{
    QSize size;
    const QStringList shell
        = xdotool({ QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window })
              .split(QLatin1Char('\n'));
    for (const QString& line : shell) {
        if (line.startsWith(QLatin1String("WIDTH=")))
            size.setWidth(line.mid(6).toInt());
        if (line.startsWith(QLatin1String("HEIGHT=")))
            size.setHeight(line.mid(7).toInt());
    }
    return size;
}

// A left click at x, y inside the window, as a user would.
inline bool clickAt(const QString& window, int x, int y)
{
    return QProcess::execute(QStringLiteral("xdotool"),
               { QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(x),
                   QString::number(y), QStringLiteral("click"), QStringLiteral("1") })
        == 0;
}

} // namespace service_test
