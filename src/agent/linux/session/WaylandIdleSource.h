#pragma once

#include "linux/session/IdleSource.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace agent {

// Idle time from the Wayland compositor of the session, on a connection of
// its own to $WAYLAND_DISPLAY (whatever platform Qt runs on, also under
// Xwayland): ext-idle-notify-v1 where the compositor offers it, else KDE's
// org_kde_kwin_idle (sway 1.7, older KWin). Both only say "no input for
// kNotificationMs" and "input again"; the idle time is kNotificationMs plus the
// time since the "idle" event, 0 while the user is active.
//
// Events are read as they come when a Qt event loop runs on this thread (a
// socket notifier), and at each reading after a round trip to the
// compositor, bounded by RoundTripTimeoutMs so that a hung compositor never
// blocks the caller for long. A connection that fails is dropped and made
// again at the next reading.
class WaylandIdleSource : public IdleSource
{
public:
    static constexpr unsigned kNotificationMs = 1000;
    static constexpr int kRoundTripTimeoutMs = 1000;

    WaylandIdleSource();
    ~WaylandIdleSource() override;
    WaylandIdleSource(const WaylandIdleSource&) = delete;
    WaylandIdleSource& operator=(const WaylandIdleSource&) = delete;

    // "Wayland ext-idle-notify-v1" or "Wayland org_kde_kwin_idle" once
    // connected, "Wayland idle notification" before.
    QString name() const override;
    std::optional<double> idleSeconds() override;
    void watch() override;

    struct Connection;

private:
    bool connected();

    std::unique_ptr<Connection> m_connection;
    // The compositor (by its WAYLAND_DISPLAY) found to offer no idle protocol.
    QByteArray m_withoutIdleProtocol;
    // libwayland-client could not be opened, and it was said once.
    bool m_loadFailureLogged = false;
};

} // namespace agent
