#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <optional>

// The payloads of the session link as value types, shared by the service and
// the tray agent so that the key names live in one place. A control request
// is the third kind of typed message: see ControlProtocol.h.
namespace agent {

// A pickled payload that must be a mapping; throws PickleError otherwise.
QVariantMap decodeMapping(const QByteArray& payload);

// MSG_MESSAGE: {"level": ..., "message": ...}, and for an admin's message
// its "id" and, when the user is to confirm reading it, "ack": true.
struct UserMessage
{
    std::optional<QString> level; // error, warning or info; absent: unknown
    QString message;
    QString id; // empty: not sent
    bool ack = false;

    QVariantMap toMap() const;
    QByteArray encode() const;
    // Reads what it can: a key of another type is read as a text.
    static UserMessage fromMap(const QVariantMap& map);
    static UserMessage decode(const QByteArray& payload);
};

// MSG_INFORMATION: the session policy in seconds, each key optional. An
// absent "idle" means no idle limit; an absent "maxSession" leaves the
// session's maximum as it was, so a maximum of 0 (none) must be sent as 0.
struct PolicyMessage
{
    std::optional<qint64> idle;
    std::optional<qint64> maxSession;
    // Set when fromMap() stopped at a key it could not read: the keys before
    // it are set, that key and the ones after it are not.
    QString error;
    // Self-service time, sent where the service allows it: the seconds one
    // request adds and how many requests are left. Not part of the limits.
    std::optional<qint64> extend;
    std::optional<qint64> extendsLeft;
    // The lock step, sent only where set; read on their own as the extension keys.
    std::optional<qint64> lock = std::nullopt;
    std::optional<qint64> maxLocked = std::nullopt;
    // The answer to a request for more time that was not granted: why, in
    // English, and as one of agent::refusals for an agent to translate.
    QString refused;
    QString refusal;
    // The service reads the user's state reports (REQ_STATE).
    bool states = false;

    QVariantMap toMap() const;
    QByteArray encode() const;
    // The extension keys are read on their own: one that cannot be read is
    // left unset and never stops the limits. Tolerant, as the service's peers write numbers: an integer keeps
    // its value, a float is truncated toward zero, a text is read as a decimal integer. Anything else and
    // negative seconds (which would end the session at once) stop the reading there. Reads "idle", then
    // "maxSession".
    static PolicyMessage fromMap(const QVariantMap& map);
    static PolicyMessage decode(const QByteArray& payload);
};

} // namespace agent
