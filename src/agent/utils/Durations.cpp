#include "Durations.h"

#include <QRegularExpression>
#include <QStringList>
#include <algorithm>

namespace agent {

std::optional<qint64> parseDuration(const QString& text)
{
    QString t = text.trimmed().toLower();
    if (t.isEmpty())
        return std::nullopt;
    qint64 unit = 1;
    const QChar last = t.back();
    if (last == QLatin1Char('s') || last == QLatin1Char('m') || last == QLatin1Char('h')) {
        unit = last == QLatin1Char('h') ? 3600 : last == QLatin1Char('m') ? 60 : 1;
        t.chop(1);
    }
    // Digits only: toLongLong would also take a sign or blanks inside.
    if (t.isEmpty() || !std::all_of(t.cbegin(), t.cend(), [](QChar c) { return c.isDigit(); }))
        return std::nullopt;
    bool ok = false;
    const qint64 n = t.toLongLong(&ok);
    // Divides the limit instead of multiplying n first, so the product cannot overflow: for hours
    // the limit is 2147483647 / 3600 = 596523, and "596524h" is refused.
    if (!ok || n > 0x7fffffff / unit)
        return std::nullopt;
    return n * unit;
}

std::optional<QList<qint64>> parseDurationList(const QString& text)
{
    QList<qint64> out;
    const QStringList items = text.split(QLatin1Char(','));
    for (const QString& item : items) {
        const std::optional<qint64> seconds = parseDuration(item);
        if (!seconds)
            return std::nullopt;
        // Compared in seconds, so "60s,1m,2m" gives 120, 60.
        if (!out.contains(*seconds))
            out.append(*seconds);
    }
    std::sort(out.begin(), out.end(), std::greater<qint64>());
    return out;
}

std::optional<QPair<int, int>> parseClockTime(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^([01]?[0-9]|2[0-3]):([0-5][0-9])$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return qMakePair(match.captured(1).toInt(), match.captured(2).toInt());
}

} // namespace agent
