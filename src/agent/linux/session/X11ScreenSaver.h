#pragma once

#include "linux/session/IdleSource.h"

typedef struct _XDisplay Display;

namespace agent {

// The X server's screen saver through the MIT-SCREEN-SAVER extension, on a
// connection of its own opened lazily from $DISPLAY. X errors of these calls
// are trapped: they never reach Xlib's default handler, which ends the process.
class X11ScreenSaver
{
public:
    X11ScreenSaver() = default;
    ~X11ScreenSaver();
    X11ScreenSaver(const X11ScreenSaver&) = delete;
    X11ScreenSaver& operator=(const X11ScreenSaver&) = delete;

    // The largest timeout the protocol carries (a signed 16-bit field).
    static constexpr int kMaxTimeout = 32767;
    // The timeout actually sent for a requested one: negative values turn the
    // screen saver off like 0; values above kMaxTimeout are clamped to it.
    static int effectiveTimeout(int seconds);

    // True when an X display can be reached.
    bool available();
    // Milliseconds since the last input on this server, or nothing.
    std::optional<unsigned long> idleMilliseconds();
    // Sets the screen-saver timeout (see effectiveTimeout), keeping the
    // server's cycle interval and blanking choices. False when there is no
    // display or the server refused.
    bool setTimeout(int seconds);
    // Xwayland sees only the input that goes to X clients: its idle time
    // would grow while the user works in Wayland windows.
    bool isXwayland();

private:
    Display* display();

    Display* m_display = nullptr;
    bool m_broken = false;
    std::optional<bool> m_xwayland;
};

// The X11 idle source; declines on Xwayland (see X11ScreenSaver::isXwayland).
class X11IdleSource : public IdleSource
{
public:
    explicit X11IdleSource(X11ScreenSaver& screenSaver)
        : m_screenSaver(screenSaver)
    { }
    QString name() const override { return QStringLiteral("X11 screen saver"); }
    std::optional<double> idleSeconds() override;

private:
    X11ScreenSaver& m_screenSaver;
};

} // namespace agent
