#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

// The admin's link to the service on control.sock. It uses the frame format
// and HELLO opening of the session link; after HELLO the client sends one
// request and the service answers it with one reply. Both sides live here so
// that they cannot drift apart (see docs/service.md).
namespace agent::linux_platform::control {

// Client → service.
constexpr quint8 REQ_SESSIONS = 0xA0; // empty payload
constexpr quint8 REQ_SEND = 0xA1; // pickled Request mapping
// Service → client.
constexpr quint8 REPLY_SENT = 0x20; // pickled {"reached": n}
constexpr quint8 REPLY_SESSIONS = 0x21; // UTF-8, one line per session
constexpr quint8 REPLY_ERROR = 0x2F; // UTF-8 reason

// What a `REQ_SEND` asks for. Commands: message, script, logoff, disconnect,
// policy. An empty user means every session that announced a login; a
// negative idle or maxSession means "not given".
struct Request
{
    QString command;
    QString user;
    QString level;
    QString text; // the message, or the script
    qint64 idle = -1;
    qint64 maxSession = -1;

    QByteArray encode() const;
    // Throws AgentError naming what is wrong with the request.
    static Request decode(const QByteArray& payload);
};

bool isCommand(const QString& name);
bool isLevel(const QString& level);

} // namespace agent::linux_platform::control
