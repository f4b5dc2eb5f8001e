#include "linux/session/WaylandClientLibrary.h"

// The C headers the Wayland ones include, before the hidden block below, so
// that the C library's own declarations keep their default visibility.
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <dlfcn.h>
#include <mutex>
#include <unordered_map>

// Every wl_* symbol defined here stays inside this program: were one
// exported, a libwayland-client that Qt's Wayland platform loads would
// resolve its own callers to these forwards.
#pragma GCC visibility push(hidden)
#include <wayland-client-core.h>

extern "C" {
// The core interfaces the agent's Wayland code refers to by address: copies
// of the library's, made when it is opened. Proxies compare interfaces by
// name, and the copies' message tables are the library's own.
wl_interface wl_registry_interface = {};
wl_interface wl_callback_interface = {};
wl_interface wl_seat_interface = {};
}

namespace {

const char* const kLibraryName = "libwayland-client.so.0";

struct Functions
{
    decltype(&wl_display_connect) displayConnect = nullptr;
    decltype(&wl_display_disconnect) displayDisconnect = nullptr;
    decltype(&wl_display_get_fd) displayGetFd = nullptr;
    decltype(&wl_display_prepare_read) displayPrepareRead = nullptr;
    decltype(&wl_display_cancel_read) displayCancelRead = nullptr;
    decltype(&wl_display_read_events) displayReadEvents = nullptr;
    decltype(&wl_display_dispatch_pending) displayDispatchPending = nullptr;
    decltype(&wl_display_flush) displayFlush = nullptr;
    decltype(&wl_proxy_marshal_array_flags) proxyMarshalArrayFlags = nullptr;
    decltype(&wl_proxy_add_listener) proxyAddListener = nullptr;
    decltype(&wl_proxy_destroy) proxyDestroy = nullptr;
    decltype(&wl_proxy_get_version) proxyGetVersion = nullptr;
    const wl_interface* displayInterface = nullptr;
};

Functions functions;
bool loaded = false;
QString loadError;

// The interface of each live proxy made through these forwards: the variadic
// wl_proxy_marshal_flags() reads its arguments by the request's signature,
// and a proxy does not say its interface in this library's version.
std::mutex proxiesMutex;
std::unordered_map<const wl_proxy*, const wl_interface*> proxies;

void remember(const wl_proxy* proxy, const wl_interface* interface)
{
    const std::lock_guard<std::mutex> lock(proxiesMutex);
    proxies[proxy] = interface;
}

void forget(const wl_proxy* proxy)
{
    const std::lock_guard<std::mutex> lock(proxiesMutex);
    proxies.erase(proxy);
}

const wl_interface* interfaceOf(const wl_proxy* proxy)
{
    const std::lock_guard<std::mutex> lock(proxiesMutex);
    const auto found = proxies.find(proxy);
    return found == proxies.end() ? nullptr : found->second;
}

template <typename T> bool resolve(void* library, const char* name, T& target)
{
    target = reinterpret_cast<T>(dlsym(library, name));
    if (!target)
        loadError = QStringLiteral("%1 has no %2").arg(QLatin1String(kLibraryName), QLatin1String(name));
    return target != nullptr;
}

bool copyInterface(void* library, const char* name, wl_interface& copy)
{
    const wl_interface* original = nullptr;
    if (!resolve(library, name, original))
        return false;
    copy = *original;
    return true;
}

bool open()
{
    // Kept open for the program's life: the interfaces' copies point into it.
    void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        loadError = QString::fromLocal8Bit(dlerror());
        return false;
    }
    Functions f;
    const bool all = resolve(library, "wl_display_connect", f.displayConnect)
        && resolve(library, "wl_display_disconnect", f.displayDisconnect)
        && resolve(library, "wl_display_get_fd", f.displayGetFd)
        && resolve(library, "wl_display_prepare_read", f.displayPrepareRead)
        && resolve(library, "wl_display_cancel_read", f.displayCancelRead)
        && resolve(library, "wl_display_read_events", f.displayReadEvents)
        && resolve(library, "wl_display_dispatch_pending", f.displayDispatchPending)
        && resolve(library, "wl_display_flush", f.displayFlush)
        && resolve(library, "wl_proxy_marshal_array_flags", f.proxyMarshalArrayFlags)
        && resolve(library, "wl_proxy_add_listener", f.proxyAddListener)
        && resolve(library, "wl_proxy_destroy", f.proxyDestroy)
        && resolve(library, "wl_proxy_get_version", f.proxyGetVersion)
        && resolve(library, "wl_display_interface", f.displayInterface)
        && copyInterface(library, "wl_registry_interface", wl_registry_interface)
        && copyInterface(library, "wl_callback_interface", wl_callback_interface)
        && copyInterface(library, "wl_seat_interface", wl_seat_interface);
    if (!all)
        return false;
    functions = f;
    return true;
}

} // namespace

extern "C" {

wl_display* wl_display_connect(const char* name)
{
    wl_display* display = functions.displayConnect(name);
    if (display)
        remember(reinterpret_cast<wl_proxy*>(display), functions.displayInterface);
    return display;
}

void wl_display_disconnect(wl_display* display)
{
    forget(reinterpret_cast<wl_proxy*>(display));
    functions.displayDisconnect(display);
}

int wl_display_get_fd(wl_display* display)
{
    return functions.displayGetFd(display);
}
int wl_display_prepare_read(wl_display* display)
{
    return functions.displayPrepareRead(display);
}
void wl_display_cancel_read(wl_display* display)
{
    functions.displayCancelRead(display);
}
int wl_display_read_events(wl_display* display)
{
    return functions.displayReadEvents(display);
}
int wl_display_dispatch_pending(wl_display* display)
{
    return functions.displayDispatchPending(display);
}
int wl_display_flush(wl_display* display)
{
    return functions.displayFlush(display);
}

int wl_proxy_add_listener(wl_proxy* proxy, void (**implementation)(void), void* data)
{
    return functions.proxyAddListener(proxy, implementation, data);
}

uint32_t wl_proxy_get_version(wl_proxy* proxy)
{
    return functions.proxyGetVersion(proxy);
}

void wl_proxy_destroy(wl_proxy* proxy)
{
    forget(proxy);
    functions.proxyDestroy(proxy);
}

// The generated request functions pass their arguments in the order of the
// request's signature; the library takes them as an array.
wl_proxy* wl_proxy_marshal_flags(
    wl_proxy* proxy, uint32_t opcode, const wl_interface* interface, uint32_t version, uint32_t flags, ...)
{
    const wl_interface* own = interfaceOf(proxy);
    if (!own || opcode >= uint32_t(own->method_count))
        return nullptr;
    constexpr int kMaxArguments = 20; // the library's own limit
    wl_argument arguments[kMaxArguments] {};
    int count = 0;
    va_list list;
    va_start(list, flags);
    for (const char* type = own->methods[opcode].signature; *type && count < kMaxArguments; ++type) {
        switch (*type) {
        case 'i':
            arguments[count++].i = va_arg(list, int32_t);
            break;
        case 'u':
            arguments[count++].u = va_arg(list, uint32_t);
            break;
        case 'f':
            arguments[count++].f = va_arg(list, wl_fixed_t);
            break;
        case 's':
            arguments[count++].s = va_arg(list, const char*);
            break;
        case 'o':
        case 'n':
            arguments[count++].o = va_arg(list, wl_object*);
            break;
        case 'a':
            arguments[count++].a = va_arg(list, wl_array*);
            break;
        case 'h':
            arguments[count++].h = va_arg(list, int32_t);
            break;
        default: // '?' (nullable) and the digits of a "since" version
            break;
        }
    }
    va_end(list);
    if (flags & WL_MARSHAL_FLAG_DESTROY)
        forget(proxy);
    wl_proxy* created = functions.proxyMarshalArrayFlags(proxy, opcode, interface, version, flags, arguments);
    if (created && interface)
        remember(created, interface);
    return created;
}

} // extern "C"

#pragma GCC visibility pop

namespace agent {

bool WaylandClientLibrary::load()
{
    static std::once_flag once;
    std::call_once(once, [] { loaded = open(); });
    return loaded;
}

QString WaylandClientLibrary::error()
{
    load();
    return loadError;
}

} // namespace agent
