#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <type_traits>

namespace agent {

// Renders a value as the log shows it: texts as they are, truth values as
// True/False, numbers in their shortest exact form, mappings and lists in a
// readable Python-like form ({'idle': 300}).
QString logText(const QString& v);
QString logText(const char* v);
QString logText(const QByteArray& v);
QString logText(bool v);
QString logText(double v);
QString logText(const QVariant& v);
QString logText(const QVariantMap& v);
QString logText(const QVariantList& v);

template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
QString logText(T v)
{
    return QString::number(v);
}

// Text from another process (a login name, a service message, a script's
// output) made safe for one log line: control characters and the backslash
// are written as \xNN, so it can neither start a line nor carry terminal
// escapes, and it is cut at kUntrustedMax characters with "…". Wrap every
// such piece in it before logging.
constexpr int kUntrustedMax = 256;
QString untrusted(const QString& text);
QString untrusted(const QByteArray& utf8);
// untrusted() for one column of blank-separated text: a double quote is also
// written as \x22, and text holding a blank is put in double quotes, so it
// stays one column and no quote in it can be mistaken for the closing one.
QString untrustedColumn(const QString& text);

namespace detail {
    QString fillPlaceholders(const QString& pattern, const QStringList& values);
}

// Fills "{}" placeholders in order: format("{}:{}", a, b).
template <typename... Args> QString format(const QString& pattern, const Args&... args)
{
    return detail::fillPlaceholders(pattern, QStringList { logText(args)... });
}

} // namespace agent
