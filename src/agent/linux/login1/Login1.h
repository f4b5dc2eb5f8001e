#pragma once

// What both ends that talk to logind need of its D-Bus interface: the names,
// the reading of ListSessions' answer and the words for a failed call. The
// tray agent (its own session) and the service (every session) both use it.
#include <QDBusMessage>
#include <QList>
#include <QString>

namespace agent::login1 {

inline const QString Service = QStringLiteral("org.freedesktop.login1");
inline const QString ManagerPath = QStringLiteral("/org/freedesktop/login1");
inline const QString ManagerInterface = QStringLiteral("org.freedesktop.login1.Manager");
inline const QString SessionInterface = QStringLiteral("org.freedesktop.login1.Session");
inline const QString UserInterface = QStringLiteral("org.freedesktop.login1.User");
inline const QString PropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// One row of ListSessions: a(susso).
struct SessionEntry
{
    QString id;
    uint uid = 0;
    QString user;
    QString seat;
    QString path;
};

// The rows of a ListSessions reply; empty for an error or an answer of
// another shape (read nothing rather than misread it).
QList<SessionEntry> sessionList(const QDBusMessage& reply);

// A failed call's message, or its error name when it has none.
QString errorText(const QDBusMessage& reply);

} // namespace agent::login1
