#pragma once

#include "linux/session/IdleSource.h"
#include "linux/session/X11ScreenSaver.h"
#include "operations/Operations.h"

#include <memory>
#include <vector>

namespace agent {

// Session operations on Linux.
// - Idle time: the first of a chain of sources that answers: the Wayland
//   compositor's idle notifications (a Wayland session, also for the agent
//   on Xwayland), the X server's screen-saver extension (declining on an
//   Xwayland it recognises), GNOME's idle monitor and the freedesktop screen
//   saver on the session bus, then logind's idle hint of our session. No
//   answer is an error, logged once.
// - Screen-saver delay: the X server's screen-saver timeout; without X there
//   is nothing to set and the call does nothing.
// - Logoff: logind's Session.Terminate() of our own session.
class LinuxOperations : public Operations
{
public:
    using IdleSources = std::vector<std::unique_ptr<IdleSource>>;

    // The default idle chain.
    LinuxOperations();
    // Tests: the given idle sources, asked in order.
    explicit LinuxOperations(IdleSources sources);
    ~LinuxOperations() override;

    QString getCurrentUser() override;
    double getIdleDuration() override;
    void initIdleDuration(int seconds) override;
    void loggoff() override;

private:
    X11ScreenSaver m_screenSaver;
    IdleSources m_idleSources;
    // Name of the source that answered last; empty before any answer or
    // after a failure was logged, so each change is logged once.
    QString m_idleSource;
    bool m_idleFailureLogged = false;
};

} // namespace agent
