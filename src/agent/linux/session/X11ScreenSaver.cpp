#include "linux/session/X11ScreenSaver.h"

#include <QtGlobal>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <cstdlib>

namespace agent {
namespace {

    // Xlib has one error handler per process (Qt's xcb plugin installs its own).
    // While a trap is active, errors of our connection are recorded instead of
    // handled; errors of any other connection go to the previous handler.
    Display* g_trapDisplay = nullptr;
    int g_trapError = 0;
    XErrorHandler g_previousHandler = nullptr;

    int trapHandler(Display* display, XErrorEvent* event)
    {
        if (display == g_trapDisplay) {
            if (!g_trapError)
                g_trapError = event->error_code;
            return 0;
        }
        return g_previousHandler ? g_previousHandler(display, event) : 0;
    }

    // Scope in which X errors of one connection are caught; XSync on both ends so
    // that every error of the requests made inside arrives inside.
    class XErrorTrap
    {
    public:
        explicit XErrorTrap(Display* display)
            : m_display(display)
        {
            XSync(m_display, False);
            g_trapDisplay = m_display;
            g_trapError = 0;
            g_previousHandler = XSetErrorHandler(trapHandler);
        }
        ~XErrorTrap()
        {
            XSync(m_display, False);
            XSetErrorHandler(g_previousHandler);
            g_trapDisplay = nullptr;
            g_previousHandler = nullptr;
        }
        // Syncs and tells whether any request inside the trap failed.
        bool failed()
        {
            XSync(m_display, False);
            return g_trapError != 0;
        }
        XErrorTrap(const XErrorTrap&) = delete;
        XErrorTrap& operator=(const XErrorTrap&) = delete;

    private:
        Display* m_display;
    };

} // namespace

X11ScreenSaver::~X11ScreenSaver()
{
    if (m_display)
        XCloseDisplay(m_display);
}

int X11ScreenSaver::effectiveTimeout(int seconds)
{
    // The request's timeout is an INT16: Xlib silently truncates larger values,
    // 57600 arrives as a negative number and the server answers BadValue, and
    // INT_MAX arrives as -1 ("server default"). Negative requests mean nothing
    // sensible as a delay, so they turn the saver off like 0 does.
    return qBound(0, seconds, kMaxTimeout);
}

Display* X11ScreenSaver::display()
{
    if (m_display || m_broken)
        return m_display;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name)
        return nullptr; // looked up again next time: cheap and allows a late $DISPLAY
    m_display = XOpenDisplay(name);
    if (m_display) {
        int eventBase = 0;
        int errorBase = 0;
        if (!XScreenSaverQueryExtension(m_display, &eventBase, &errorBase)) {
            // No extension on this server: keep the connection for the
            // timeout (a core request) but never ask for idle time.
            m_broken = true;
        }
    }
    return m_display;
}

bool X11ScreenSaver::available()
{
    return display() != nullptr;
}

bool X11ScreenSaver::isXwayland()
{
    if (m_xwayland)
        return *m_xwayland;
    Display* dpy = display();
    if (!dpy)
        return false;
    int opcode = 0;
    int event = 0;
    int error = 0;
    m_xwayland = XQueryExtension(dpy, "XWAYLAND", &opcode, &event, &error) != 0;
    return *m_xwayland;
}

std::optional<unsigned long> X11ScreenSaver::idleMilliseconds()
{
    Display* dpy = display();
    if (!dpy || m_broken)
        return std::nullopt;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info)
        return std::nullopt;
    std::optional<unsigned long> result;
    {
        XErrorTrap trap(dpy);
        const Status ok = XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info);
        if (ok && !trap.failed())
            result = info->idle;
    }
    XFree(info);
    return result;
}

bool X11ScreenSaver::setTimeout(int seconds)
{
    Display* dpy = display();
    if (!dpy)
        return false;
    XErrorTrap trap(dpy);
    int timeout = 0;
    int interval = 0;
    int preferBlanking = DefaultBlanking;
    int allowExposures = DefaultExposures;
    XGetScreenSaver(dpy, &timeout, &interval, &preferBlanking, &allowExposures);
    XSetScreenSaver(dpy, effectiveTimeout(seconds), interval, preferBlanking, allowExposures);
    return !trap.failed();
}

std::optional<double> X11IdleSource::idleSeconds()
{
    if (m_screenSaver.isXwayland())
        return std::nullopt;
    const auto ms = m_screenSaver.idleMilliseconds();
    if (!ms)
        return std::nullopt;
    return double(*ms) / 1000.0;
}

} // namespace agent
