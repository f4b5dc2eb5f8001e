#pragma once

// What the tests of the admins' messages share: the admin's tool left
// running for a reply that waits, and the sessions' view of the messages.
#include "Daemon.h"
#include "SessionClient.h"
#include "SessionLogins.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace service_test {

// The admin's tool left running, for a reply that waits.
struct CtlProcess
{
    QProcess process;

    explicit CtlProcess(const QStringList& arguments)
    {
        process.start(binary(QStringLiteral("velmora-agentctl")), arguments);
        process.closeWriteChannel();
    }
    // The exit status once it ended, -1 when it did not in time.
    int finish(int timeoutMs)
    {
        if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        return process.exitCode();
    }
    QString out() { return QString::fromUtf8(process.readAllStandardOutput()); }
};

// The id of the last message a session got, "" when it got none.
inline QString lastMessageId(const SessionClient& session)
{
    QString id;
    for (const QJsonObject& frame : session.frames()) {
        if (frame.value(QLatin1String("kind")).toInt() == 0x02)
            id = frame.value(QLatin1String("payload")).toObject().value(QLatin1String("id")).toString();
    }
    return id;
}

inline void confirm(SessionClient& session, const QString& id)
{
    session.command(QStringLiteral("frame 85 ") + QString::fromLatin1(id.toUtf8().toHex()));
}

inline QJsonArray messagesJson()
{
    const CtlResult result = runCtl({ QStringLiteral("--json"), QStringLiteral("messages") });
    return QJsonDocument::fromJson(result.out.toUtf8()).array();
}

// The message of that id as `messages --json` lists it, {} when not listed.
inline QJsonObject listedMessage(const QString& id)
{
    for (const QJsonValue& m : messagesJson()) {
        if (m.toObject().value(QLatin1String("id")).toString() == id)
            return m.toObject();
    }
    return {};
}

// How many of a listed message's deliveries were confirmed.
inline int confirmedDeliveries(const QJsonObject& message)
{
    int confirmed = 0;
    for (const QJsonValue& d : message.value(QLatin1String("deliveries")).toArray())
        confirmed += d.toObject().value(QLatin1String("confirmed")).isString() ? 1 : 0;
    return confirmed;
}

} // namespace service_test
