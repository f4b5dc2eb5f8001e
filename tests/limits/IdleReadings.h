#pragma once

#include "AgentProcess.h"

#include <QList>
#include <QRegularExpression>
#include <QString>

// What the agent's log says of the idle limit, for the end-to-end tests.
inline const QString kIdleEnd
    = QStringLiteral("User has been idle for too long, notifying Broker that service can be reclaimed");
inline const QRegularExpression kIdleReading(QStringLiteral("^User has been idle for: ([0-9.e+-]+)$"));

// The idle times the agent read so far, in seconds, in order.
inline QList<double> idleReadings(AgentProcess& agent)
{
    QList<double> out;
    for (const QString& text : agent.messages(kIdleReading))
        out << kIdleReading.match(text).captured(1).toDouble();
    return out;
}
