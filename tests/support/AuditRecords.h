#pragma once

#include "TestConfig.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTest>
#include <algorithm>

namespace service_test {

// The service's audit files as records, oldest first: what admins and the
// service did (audit.jsonl) and what the sessions did (audit-sessions.jsonl),
// by time. Every line must be one JSON object: a line that is not fails the
// calling test and reads as no records at all.
inline QList<QJsonObject> auditRecords(const TestConfig& config)
{
    QList<QJsonObject> records;
    for (const QString& name : { QStringLiteral("audit.jsonl"), QStringLiteral("audit-sessions.jsonl") }) {
        QFile file(config.stateDir() + QLatin1Char('/') + name);
        if (!file.open(QIODevice::ReadOnly))
            continue;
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
    }
    std::stable_sort(records.begin(), records.end(), [](const QJsonObject& a, const QJsonObject& b) {
        return a.value(QLatin1String("time")).toString() < b.value(QLatin1String("time")).toString();
    });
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
