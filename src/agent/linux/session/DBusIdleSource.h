#pragma once

#include "linux/session/IdleSource.h"

#include <QString>

namespace agent {

// A desktop's idle-time method on the session bus that takes no arguments
// and returns an unsigned number of milliseconds. The bus is looked up at
// each query, never before the application object exists.
class DBusIdleSource : public IdleSource
{
public:
    DBusIdleSource(const QString& name, const QString& service, const QString& path, const QString& interface,
        const QString& method);

    // GNOME (Mutter) on X11 and Wayland: GetIdletime, milliseconds.
    static DBusIdleSource* gnomeIdleMonitor();
    // org.freedesktop.ScreenSaver GetSessionIdleTime. The draft interface says
    // seconds, but the implementation found on Wayland desktops (KDE's screen
    // locker) returns milliseconds. Read as milliseconds: a misread can then
    // only delay a logoff, never end a session early.
    static DBusIdleSource* freedesktopScreenSaver();

    QString name() const override { return m_name; }
    std::optional<double> idleSeconds() override;

private:
    QString m_name;
    QString m_service;
    QString m_path;
    QString m_interface;
    QString m_method;
};

} // namespace agent
