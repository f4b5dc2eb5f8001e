/*
 * Turns one audit record into the NAME=value byte strings of a journal entry. fields() puts the
 * four fixed entries first, then adds one per record field, with its name made by fieldName() and
 * its value by valueText(). Nothing is kept between calls, so the result depends on the record
 * alone.
 */
#include "records/AuditJournal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace agent::linux_platform::audit_journal {

namespace {

    QByteArray valueText(const QJsonValue& value)
    {
        switch (value.type()) {
        case QJsonValue::String:
            return value.toString().toUtf8();
        case QJsonValue::Bool:
            return value.toBool() ? "true" : "false";
        case QJsonValue::Double: {
            // The JSON text: 60, not 60.0.
            const QByteArray array = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
            // The brackets of the array are cut off: "[60]" is 4 bytes long, and the 2 from index
            // 1 are 60.
            return array.mid(1, array.size() - 2);
        }
        case QJsonValue::Array:
            return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
        case QJsonValue::Object:
            return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
        default:
            return {};
        }
    }

    // "Velmora agent audit: control (user alice)".
    QByteArray message(const AuditLog::Record& record)
    {
        QByteArray text = "Velmora agent audit: " + record.event.toUtf8();
        const QJsonValue user = record.fields.value(QStringLiteral("user"));
        if (user.isString())
            text += " (user " + user.toString().toUtf8() + ')';
        return text;
    }

} // namespace

QByteArray fieldName(const QString& key)
{
    // Journal field names: A-Z, 0-9 and "_", at most 64 characters.
    QByteArray name = "VELMORA_" + key.toUpper().toLatin1();
    for (char& c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            c = '_';
    }
    // The prefix takes 8 of the 64, so keys alike in their first 56 characters get the same name.
    return name.left(64);
}

int priority(const QString& event)
{
    const bool bySession = event == QLatin1String("login") || event == QLatin1String("logout")
        || event == QLatin1String("message_confirmed");
    return bySession ? 6 : 5;
}

QList<QByteArray> fields(const AuditLog::Record& record)
{
    QList<QByteArray> out { "MESSAGE=" + message(record), "MESSAGE_ID=" + AuditLog::messageId(record.event),
        "PRIORITY=" + QByteArray::number(priority(record.event)), "VELMORA_EVENT=" + record.event.toUtf8() };
    for (auto it = record.fields.constBegin(); it != record.fields.constEnd(); ++it) {
        // The finished name is compared, not the key, so "Event" is left out as well as "event".
        const QByteArray name = fieldName(it.key());
        // A field may not stand in for the event or its kind.
        if (name == "VELMORA_EVENT")
            continue;
        // The name holds no "=", so the first one ends it whatever the value contains.
        out.append(name + '=' + valueText(it.value()));
    }
    return out;
}

} // namespace agent::linux_platform::audit_journal
