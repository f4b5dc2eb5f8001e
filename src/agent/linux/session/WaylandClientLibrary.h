#pragma once

#include <QString>

namespace agent {

// libwayland-client, opened on first use instead of linked: only a Wayland
// session's idle source needs it, and linking it made every X11 session's
// start pay the dynamic loader for a library it never calls.
//
// The agent's Wayland code (WaylandIdleSource and the generated protocol
// code) calls the usual wl_* functions; WaylandClientLibrary.cpp defines the
// few it uses, hidden inside this program, as forwards to the library's own.
// Under Qt's Wayland platform the library is already loaded and dlopen()
// returns that same copy.
class WaylandClientLibrary
{
public:
    // Opens the library once; later calls return the first outcome. On
    // failure error() says why, and no wl_* function may be called.
    static bool load();
    static QString error();
};

} // namespace agent
