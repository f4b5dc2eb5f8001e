/*
 * Turns values into the text of log lines. The logText() overloads call one another: a QVariant is
 * dispatched by its stored type, and maps and lists send each element through reprText(), so
 * nested values are rendered recursively. format() in the header collects these texts and
 * fillPlaceholders() puts them into the pattern. Escaping text from other processes is a separate
 * step, done by untrusted().
 */
#include "log/Format.h"

#include <QLocale>
#include <QStringList>
#include <algorithm>
#include <cmath>

namespace agent {
namespace {

    QString quoted(const QString& s)
    {
        QString out = s;
        // Backslashes are doubled first; the other way round, the backslash put before a quote
        // would be doubled too. it's becomes 'it\'s'.
        out.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
            .replace(QLatin1Char('\''), QLatin1String("\\'"));
        return QLatin1Char('\'') + out + QLatin1Char('\'');
    }

    // Inside a mapping or list, texts are quoted so that the structure stays readable.
    QString reprText(const QVariant& v)
    {
        switch (v.type()) {
        case QVariant::String:
            return quoted(v.toString());
        case QVariant::ByteArray:
            return logText(v.toByteArray());
        default:
            return logText(v);
        }
    }

} // namespace

QString logText(const QString& v)
{
    return v;
}

QString logText(const char* v)
{
    return QString::fromUtf8(v);
}

QString logText(const QByteArray& v)
{
    QString out = QStringLiteral("b'");
    for (const char c : v) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && u != '\\' && u != '\'')
            out += QLatin1Char(c);
        else
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
    }
    return out + QLatin1Char('\'');
}

QString logText(bool v)
{
    return v ? QStringLiteral("True") : QStringLiteral("False");
}

QString logText(double v)
{
    if (std::isnan(v))
        return QStringLiteral("nan");
    if (std::isinf(v))
        return v > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    QString s = QString::number(v, 'g', QLocale::FloatingPointShortest);
    // A whole number gets a fraction so that it still reads as a double: 300 becomes 300.0, while
    // 0.5 and 1e+20 stay as they are.
    if (!s.contains(QLatin1Char('.')) && !s.contains(QLatin1Char('e')))
        s += QStringLiteral(".0");
    return s;
}

QString logText(const QVariantMap& v)
{
    QStringList items;
    for (auto it = v.cbegin(); it != v.cend(); ++it)
        items.append(quoted(it.key()) + QStringLiteral(": ") + reprText(it.value()));
    return QLatin1Char('{') + items.join(QStringLiteral(", ")) + QLatin1Char('}');
}

QString logText(const QVariantList& v)
{
    QStringList items;
    for (const QVariant& item : v)
        items.append(reprText(item));
    return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QString logText(const QVariant& v)
{
    switch (v.type()) {
    case QVariant::Invalid:
        return QStringLiteral("None");
    case QVariant::Bool:
        return logText(v.toBool());
    case QVariant::Double:
        return logText(v.toDouble());
    case QVariant::Map:
        return logText(v.toMap());
    case QVariant::List:
        return logText(v.toList());
    case QVariant::ByteArray:
        return logText(v.toByteArray());
    default:
        // A typed but null value reads None like an invalid one; a null string is exempt and gives
        // empty text.
        if (v.isNull() && v.type() != QVariant::String)
            return QStringLiteral("None");
        return v.toString();
    }
}

QString untrusted(const QString& text)
{
    QString out;
    out.reserve(qMin(text.size(), kUntrustedMax) + 8);
    int chars = 0;
    for (int i = 0; i < text.size(); ++i) {
        // Tested before a character is added, so 256 characters pass whole and only a 257th brings
        // the ellipsis. A surrogate pair or an escape counts as one, so the result can exceed 256
        // units.
        if (chars == kUntrustedMax) {
            out += QChar(0x2026);
            break;
        }
        const QChar c = text.at(i);
        const ushort u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == '\\') {
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        } else if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out += c;
            out += text.at(++i);
        } else if (c.isSurrogate()) {
            // A surrogate without its partner has no valid UTF-8 form, so U+FFFD stands in for it.
            out += QChar(QChar::ReplacementCharacter);
        } else {
            out += c;
        }
        ++chars;
    }
    return out;
}

QString untrusted(const QByteArray& utf8)
{
    // Decoding a megabyte to keep 256 characters would be wasted work: four
    // bytes per character at most, plus one so that the cut still shows.
    return untrusted(QString::fromUtf8(utf8.left(kUntrustedMax * 4 + 4)));
}

QString untrustedColumn(const QString& text)
{
    // untrusted() has already turned each backslash into \x5c, so a \x22 here can only come from a
    // real quote. The input a "b gives "a \x22b".
    QString out = untrusted(text).replace(QLatin1Char('"'), QLatin1String("\\x22"));
    const bool blank = std::any_of(out.cbegin(), out.cend(), [](QChar c) { return c.isSpace(); });
    return blank ? QLatin1Char('"') + out + QLatin1Char('"') : out;
}

namespace detail {

    QString fillPlaceholders(const QString& pattern, const QStringList& values)
    {
        QString out;
        out.reserve(pattern.size() + 32);
        int next = 0;
        int pos = 0;
        while (pos < pattern.size()) {
            const int at = pattern.indexOf(QLatin1String("{}"), pos);
            // With no placeholder or no value left, the rest is copied as it stands: surplus {}
            // stay visible and surplus values are dropped.
            if (at < 0 || next >= values.size()) {
                out += pattern.midRef(pos);
                break;
            }
            out += pattern.midRef(pos, at - pos);
            // The search goes on in the pattern, after the placeholder, so a {} inside a value is
            // never filled by the next one.
            out += values.at(next++);
            pos = at + 2;
        }
        return out;
    }

} // namespace detail
} // namespace agent
