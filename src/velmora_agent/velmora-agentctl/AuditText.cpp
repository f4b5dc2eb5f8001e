/*
 * Builds one line of text from an audit record. auditText puts the time and the event first, then
 * walks the other keys and appends each as key=value, with valueText turning each JSON value into
 * text. Strings, nested values and keys go through untrustedColumn, so the spaces that join the
 * parts stay the separators between columns.
 */
#include "AuditText.h"

#include "log/Format.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>

namespace {

QString valueText(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return agent::untrustedColumn(value.toString());
    case QJsonValue::Bool:
    case QJsonValue::Double: {
        // QJsonDocument takes an array or an object, not a bare value, so the value is wrapped and
        // the brackets are cut off again: true becomes [true], then true.
        const QByteArray array = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
        return QString::fromUtf8(array.mid(1, array.size() - 2));
    }
    case QJsonValue::Array:
        return agent::untrustedColumn(
            QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)));
    case QJsonValue::Object:
        return agent::untrustedColumn(
            QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)));
    // Null and missing fields end here, so a record without a time still has its first column.
    default:
        return QStringLiteral("-");
    }
}

} // namespace

QString auditText(const QJsonObject& record)
{
    const QString time = QStringLiteral("time");
    const QString event = QStringLiteral("event");
    QStringList parts { valueText(record.value(time)), valueText(record.value(event)) };
    for (auto it = record.constBegin(); it != record.constEnd(); ++it) {
        if (it.key() != time && it.key() != event)
            parts << agent::untrustedColumn(it.key()) + QLatin1Char('=') + valueText(it.value());
    }
    return parts.join(QLatin1Char(' '));
}
