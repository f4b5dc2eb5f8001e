#pragma once

// What the tests of the admins' messages share: the admin's tool left
// running for a reply that waits, and the sessions' view of the messages.
#include "Daemon.h"
#include "SessionClient.h"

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

// Waits for the session's HELLO, logs it in as user and waits for the
// service to take the login.
inline bool logIn(const Daemon& daemon, SessionClient& session, const QString& user)
{
    if (!session.waitReady())
        return false;
    session.command(QStringLiteral("login ") + user);
    return daemon.waitForLog(QStringLiteral("Login of user ") + user);
}

inline QJsonArray messagesJson()
{
    const CtlResult result = runCtl({ QStringLiteral("--json"), QStringLiteral("messages") });
    return QJsonDocument::fromJson(result.out.toUtf8()).array();
}

} // namespace service_test
