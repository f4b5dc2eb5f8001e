#pragma once

// What both ends that talk to logind need of its D-Bus interface: every name
// (bus, paths, interfaces, methods, properties, signals), the reading of its
// answers and the words for a failed call. The tray agent (its own session)
// and the service (every session) both use it; no other file spells a name.
#include <QDBusMessage>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <optional>

namespace agent::login1 {

inline const QString Service = QStringLiteral("org.freedesktop.login1");
inline const QString ManagerPath = QStringLiteral("/org/freedesktop/login1");
inline const QString ManagerInterface = QStringLiteral("org.freedesktop.login1.Manager");
inline const QString SessionInterface = QStringLiteral("org.freedesktop.login1.Session");
inline const QString UserInterface = QStringLiteral("org.freedesktop.login1.User");
inline const QString PropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// Manager methods and signals.
inline const QString GetSessionByPID = QStringLiteral("GetSessionByPID");
inline const QString GetUser = QStringLiteral("GetUser");
inline const QString ListSessions = QStringLiteral("ListSessions");
inline const QString TerminateSession = QStringLiteral("TerminateSession");
inline const QString SessionNew = QStringLiteral("SessionNew");
inline const QString SessionRemoved = QStringLiteral("SessionRemoved");
inline const QString ListInhibitors = QStringLiteral("ListInhibitors");
// Manager properties that logind announces (PropertiesChanged) when the
// inhibitors' kinds change.
inline const QString BlockInhibited = QStringLiteral("BlockInhibited");
inline const QString DelayInhibited = QStringLiteral("DelayInhibited");
// Session method.
inline const QString Terminate = QStringLiteral("Terminate");
inline const QString Lock = QStringLiteral("Lock");
// org.freedesktop.DBus.Properties methods and signal.
inline const QString Get = QStringLiteral("Get");
inline const QString GetAll = QStringLiteral("GetAll");
inline const QString PropertiesChanged = QStringLiteral("PropertiesChanged");
// The errors that say an object is gone rather than that logind is slow.
inline const QString UnknownObjectError = QStringLiteral("org.freedesktop.DBus.Error.UnknownObject");

// Session and user properties.
namespace property {
    inline const QString Id = QStringLiteral("Id");
    inline const QString Name = QStringLiteral("Name");
    inline const QString User = QStringLiteral("User");
    inline const QString Class = QStringLiteral("Class");
    inline const QString Type = QStringLiteral("Type");
    inline const QString State = QStringLiteral("State");
    inline const QString TimestampMonotonic = QStringLiteral("TimestampMonotonic");
    inline const QString IdleHint = QStringLiteral("IdleHint");
    inline const QString IdleSinceHint = QStringLiteral("IdleSinceHint");
    inline const QString IdleSinceHintMonotonic = QStringLiteral("IdleSinceHintMonotonic");
    inline const QString Display = QStringLiteral("Display");
    inline const QString Remote = QStringLiteral("Remote");
    inline const QString RemoteHost = QStringLiteral("RemoteHost");
    inline const QString Seat = QStringLiteral("Seat");
    inline const QString LockedHint = QStringLiteral("LockedHint");
} // namespace property

// One row of ListSessions: a(susso).
struct SessionEntry
{
    QString id;
    uint uid = 0;
    QString user;
    QString seat;
    QString path;
};

// What the service keeps of a session's properties. Times are logind's, on
// CLOCK_MONOTONIC, in microseconds; 0 when logind gave none.
struct SessionProperties
{
    QString id;
    uint uid = uint(-1);
    QString user;
    QString sessionClass;
    QString type;
    QString state;
    qint64 startUs = 0;
    bool idle = false;
    qint64 idleSinceUs = 0;
    // Where the session is, for the admin's listing: empty when logind
    // does not say.
    QString remoteHost;
    QString seat;
    QString display;
    bool locked = false; // LockedHint
};

// One row of ListInhibitors: a(ssssuu).
struct Inhibitor
{
    QString what; // colon-separated kinds: "idle", "sleep", "shutdown", ...
    QString who;
    QString why;
    QString mode; // "block" or "delay"
    uint uid = 0;
    uint pid = 0;

    // Whether it holds off idleness (an idle inhibitor that blocks).
    bool inhibitsIdle() const;
};

// The rows of a ListInhibitors reply; empty for an error or another shape.
QList<Inhibitor> inhibitorList(const QDBusMessage& reply);

// The rows of a ListSessions reply; empty for an error or an answer of
// another shape (read nothing rather than misread it).
QList<SessionEntry> sessionList(const QDBusMessage& reply);

// A GetAll reply of the session interface as a map; empty for an error.
QVariantMap propertyMap(const QDBusMessage& reply);
// The session's properties from a GetAll map; nothing when it names no session.
std::optional<SessionProperties> sessionProperties(const QVariantMap& properties);

// A failed call's message, or its error name when it has none.
QString errorText(const QDBusMessage& reply);

} // namespace agent::login1
