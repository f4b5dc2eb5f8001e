/*
 * Asks a desktop service on the session bus for the user's idle time and converts the answer to
 * seconds. The two factories differ only in the names they pass to the constructor, and
 * idleSeconds() does the same work for both. Each failure becomes nullopt, on which
 * LinuxOperations goes on to its next source.
 */
#include "linux/session/DBusIdleSource.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace agent {
namespace {
    // Asked on every check tick of the GUI thread: a hung desktop must not freeze it.
    constexpr int kCallTimeoutMs = 2000;
} // namespace

DBusIdleSource::DBusIdleSource(const QString& name, const QString& service, const QString& path,
    const QString& interface, const QString& method)
    : m_name(name)
    , m_service(service)
    , m_path(path)
    , m_interface(interface)
    , m_method(method)
{ }

DBusIdleSource* DBusIdleSource::gnomeIdleMonitor()
{
    return new DBusIdleSource(QStringLiteral("GNOME idle monitor"),
        QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"),
        QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("GetIdletime"));
}

DBusIdleSource* DBusIdleSource::freedesktopScreenSaver()
{
    return new DBusIdleSource(QStringLiteral("freedesktop screen saver"),
        QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
        QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("GetSessionIdleTime"));
}

std::optional<double> DBusIdleSource::idleSeconds()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return std::nullopt;
    // Blocks the calling thread for up to 2000 ms; a timeout comes back as an error message, which
    // the type check below turns into nullopt.
    const QDBusMessage reply
        = bus.call(QDBusMessage::createMethodCall(m_service, m_path, m_interface, m_method), QDBus::Block,
            kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    const QVariant value = reply.arguments().at(0);
    // Checked before converting, because toULongLong() gives 0 for an unsuitable value, which
    // would read as a user active just now.
    if (value.userType() != QMetaType::UInt && value.userType() != QMetaType::ULongLong)
        return std::nullopt; // not the interface we know
    // Milliseconds to seconds, keeping the fraction: 90500 gives 90.5.
    return double(value.toULongLong()) / 1000.0;
}

} // namespace agent
