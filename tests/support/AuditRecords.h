#pragma once

#include "TestConfig.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTest>

namespace service_test {

// The service's audit file as records, oldest first. Every line must be one
// JSON object: a line that is not fails the calling test and reads as no
// records at all.
inline QList<QJsonObject> auditRecords(const TestConfig& config)
{
    QFile file(config.stateDir() + QStringLiteral("/audit.jsonl"));
    QList<QJsonObject> records;
    if (!file.open(QIODevice::ReadOnly))
        return records;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error {};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            QTest::qFail(qPrintable(QStringLiteral("not a JSON record: ") + QString::fromUtf8(line)),
                __FILE__, __LINE__);
            return {};
        }
        records.append(document.object());
    }
    return records;
}

// Those of one event.
inline QList<QJsonObject> recordsOf(const QList<QJsonObject>& records, const QString& event)
{
    QList<QJsonObject> out;
    for (const QJsonObject& record : records) {
        if (record.value(QLatin1String("event")).toString() == event)
            out.append(record);
    }
    return out;
}

inline QList<QJsonObject> auditRecords(const TestConfig& config, const QString& event)
{
    return recordsOf(auditRecords(config), event);
}

} // namespace service_test
