/*
 * Measures idle time from a Wayland compositor's "idle" and "resumed" events. connected() opens
 * the display, collects the seat and the idle interfaces from the registry, and subscribes to one
 * of the two protocols. The listeners then set or clear a single time mark in Connection, from
 * which idleSeconds() computes its result after a round trip. Events are handled inside
 * readEvents(), called by the round trip or the socket notifier. A failed connection stays in
 * place, marked, until the next connected() replaces it.
 */
#include "linux/session/WaylandIdleSource.h"

#include "ext-idle-notify-v1-client-protocol.h"
#include "idle-client-protocol.h"
#include "linux/session/WaylandClientLibrary.h"
#include "log/Logger.h"
#include "utils/Clock.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <wayland-client.h>

namespace agent {

// The listeners and the notifier's lambda hold this object's raw address, so it lives on the heap
// and must not be moved or copied.
struct WaylandIdleSource::Connection
{
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    ext_idle_notifier_v1* extNotifier = nullptr;
    org_kde_kwin_idle* kdeIdle = nullptr;
    ext_idle_notification_v1* extNotification = nullptr;
    org_kde_kwin_idle_timeout* kdeTimeout = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
    // Monotonic milliseconds of the last "idle" event; empty while active.
    std::optional<qint64> idleEventAt;
    // Set by fail() and not cleared again: connected() builds a new object instead.
    bool failed = false;

    ~Connection()
    {
        // The notifier goes first, as it watches the display's socket and calls into this object.
        // The display goes last because destroying the other objects still uses it. The null
        // checks matter since connected() can give up half-way.
        notifier.reset();
        if (extNotification)
            ext_idle_notification_v1_destroy(extNotification);
        if (kdeTimeout)
            org_kde_kwin_idle_timeout_release(kdeTimeout);
        if (extNotifier)
            ext_idle_notifier_v1_destroy(extNotifier);
        if (kdeIdle)
            org_kde_kwin_idle_destroy(kdeIdle);
        if (seat)
            wl_seat_destroy(seat);
        if (registry)
            wl_registry_destroy(registry);
        if (display)
            wl_display_disconnect(display);
    }

    QString protocol() const
    {
        if (extNotification)
            return QStringLiteral("ext-idle-notify-v1");
        return QStringLiteral("org_kde_kwin_idle");
    }

    // The mark is when the event was handled; the input stopped kNotificationMs before the event,
    // which idleSeconds() adds back.
    void becameIdle() { idleEventAt = Clock::instance().monotonicMSecs(); }
    void resumed() { idleEventAt.reset(); }

    // Reads and handles what the compositor sent, waiting at most timeoutMs
    // for something to arrive. False when the connection failed or nothing
    // came in time (timeoutMs > 0).
    bool readEvents(int timeoutMs)
    {
        // libwayland refuses to prepare a read while events are queued, so those are dispatched
        // first. Once prepared, each path must either read or cancel, or other readers of this
        // display would wait.
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0)
                return fail();
        }
        // Requests must leave before the wait, or the compositor would have nothing to answer.
        // EAGAIN means that the socket is full; the rest stays buffered for a later flush.
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            return fail();
        }
        pollfd pfd { wl_display_get_fd(display), POLLIN, 0 };
        int ready;
        while ((ready = ::poll(&pfd, 1, timeoutMs)) < 0 && errno == EINTR) { }
        if (ready <= 0) {
            wl_display_cancel_read(display);
            // Finding nothing is normal for the notifier's call with timeout 0, but a failure for
            // a round trip that waited.
            return ready == 0 && timeoutMs == 0;
        }
        // Reading only queues the events; the dispatch below runs the listeners.
        if (wl_display_read_events(display) < 0)
            return fail();
        return wl_display_dispatch_pending(display) >= 0 || fail();
    }

    // Everything the compositor sent before now has been handled.
    bool roundTrip()
    {
        bool done = false;
        static const wl_callback_listener listener { [](void* data, wl_callback*, uint32_t) {
            *static_cast<bool*>(data) = true;
        } };
        // The compositor handles requests in order, so its answer to this sync arrives after the
        // events it sent earlier.
        wl_callback* callback = wl_display_sync(display);
        wl_callback_add_listener(callback, &listener, &done);
        // The deadline covers the whole loop: if other events arrive after 300 ms, the next wait
        // gets the remaining 700 ms.
        const qint64 deadline = Clock::instance().monotonicMSecs() + kRoundTripTimeoutMs;
        while (!done && !failed) {
            const qint64 left = deadline - Clock::instance().monotonicMSecs();
            if (left <= 0 || !readEvents(int(left)))
                break;
        }
        // Ours to destroy either way; an answer that comes later is dropped.
        wl_callback_destroy(callback);
        return done;
    }

    // Returns false so that callers can mark the failure and leave in one expression.
    bool fail()
    {
        failed = true;
        // A closed socket stays readable: stop listening to it.
        if (notifier)
            notifier->setEnabled(false);
        return false;
    }
};

namespace {

    // Runs during the round trip in connected(), once for each global offered. The first match of
    // each kind is bound, at version 1, and later seats are ignored.
    const wl_registry_listener kRegistryListener {
        [](void* data, wl_registry* registry, uint32_t id, const char* interface, uint32_t) {
            auto* c = static_cast<WaylandIdleSource::Connection*>(data);
            if (!c->seat && std::strcmp(interface, wl_seat_interface.name) == 0)
                c->seat = static_cast<wl_seat*>(wl_registry_bind(registry, id, &wl_seat_interface, 1));
            else if (!c->extNotifier && std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0)
                c->extNotifier = static_cast<ext_idle_notifier_v1*>(
                    wl_registry_bind(registry, id, &ext_idle_notifier_v1_interface, 1));
            else if (!c->kdeIdle && std::strcmp(interface, org_kde_kwin_idle_interface.name) == 0)
                c->kdeIdle = static_cast<org_kde_kwin_idle*>(
                    wl_registry_bind(registry, id, &org_kde_kwin_idle_interface, 1));
        },
        [](void*, wl_registry*, uint32_t) {},
    };

    // The entries are positional: idle first, then resumed. The KDE listener below has the same
    // order.
    const ext_idle_notification_v1_listener kExtListener {
        [](void* data, ext_idle_notification_v1*) {
            static_cast<WaylandIdleSource::Connection*>(data)->becameIdle();
        },
        [](void* data, ext_idle_notification_v1*) {
            static_cast<WaylandIdleSource::Connection*>(data)->resumed();
        },
    };

    const org_kde_kwin_idle_timeout_listener kKdeListener {
        [](void* data, org_kde_kwin_idle_timeout*) {
            static_cast<WaylandIdleSource::Connection*>(data)->becameIdle();
        },
        [](void* data, org_kde_kwin_idle_timeout*) {
            static_cast<WaylandIdleSource::Connection*>(data)->resumed();
        },
    };

} // namespace

// Defaulted here, not in the header, because unique_ptr needs the complete Connection to destroy
// it.
WaylandIdleSource::WaylandIdleSource() = default;
WaylandIdleSource::~WaylandIdleSource() = default;

QString WaylandIdleSource::name() const
{
    if (!m_connection)
        return QStringLiteral("Wayland idle notification");
    return QStringLiteral("Wayland ") + m_connection->protocol();
}

bool WaylandIdleSource::connected()
{
    if (m_connection && !m_connection->failed)
        return true;
    m_connection.reset();
    // Without $WAYLAND_DISPLAY libwayland would try "wayland-0": a session
    // that does not name a compositor has none of its own.
    const char* name = std::getenv("WAYLAND_DISPLAY");
    // The remembered name blocks only that compositor; another value of the variable is tried
    // afresh.
    if (!name || !*name || m_withoutIdleProtocol == name)
        return false;
    if (!WaylandClientLibrary::load()) {
        if (!m_loadFailureLogged)
            logger.warn(QStringLiteral("No Wayland idle time: %1").arg(WaylandClientLibrary::error()));
        m_loadFailureLogged = true;
        return false;
    }
    auto c = std::make_unique<Connection>();
    c->display = wl_display_connect(nullptr);
    if (!c->display)
        return false;
    c->registry = wl_display_get_registry(c->display);
    wl_registry_add_listener(c->registry, &kRegistryListener, c.get());
    // The globals are announced before the sync is answered, so after this the seat and idle
    // interfaces are known.
    if (!c->roundTrip())
        return false;
    if (!c->seat || (!c->extNotifier && !c->kdeIdle)) {
        // Its globals do not change while it runs: no new connection per reading.
        m_withoutIdleProtocol = name;
        return false;
    }
    // ext-idle-notify-v1 first: the standard one, where both are offered.
    if (c->extNotifier) {
        c->extNotification
            = ext_idle_notifier_v1_get_idle_notification(c->extNotifier, kNotificationMs, c->seat);
        ext_idle_notification_v1_add_listener(c->extNotification, &kExtListener, c.get());
    } else {
        // The seat and the timeout are in the opposite order to the ext request above.
        c->kdeTimeout = org_kde_kwin_idle_get_idle_timeout(c->kdeIdle, c->seat, kNotificationMs);
        org_kde_kwin_idle_timeout_add_listener(c->kdeTimeout, &kKdeListener, c.get());
    }
    // Sends the subscription now; otherwise it would stay in the buffer until the next read, and
    // the compositor would start counting late.
    if (wl_display_flush(c->display) < 0 && errno != EAGAIN)
        return false;
    if (QCoreApplication::instance()) {
        // The lambda cannot outlive the pointer: Connection owns the notifier and destroys it
        // first.
        Connection* raw = c.get();
        c->notifier = std::make_unique<QSocketNotifier>(wl_display_get_fd(c->display), QSocketNotifier::Read);
        QObject::connect(c->notifier.get(), &QSocketNotifier::activated, [raw] { raw->readEvents(0); });
    }
    m_connection = std::move(c);
    return true;
}

// Connecting ahead of the first reading lets the compositor start counting early; the outcome is
// ignored, as idleSeconds() tries again.
void WaylandIdleSource::watch()
{
    connected();
}

std::optional<double> WaylandIdleSource::idleSeconds()
{
    if (!connected())
        return std::nullopt;
    // Brings in an event still under way, so that the mark is current even without an event loop.
    if (!m_connection->roundTrip()) {
        logger.debug(QStringLiteral("The Wayland compositor did not answer in time"));
        return std::nullopt;
    }
    if (!m_connection->idleEventAt)
        return 0.0;
    // With the idle event handled at 50000 ms and now at 54500, this is 4500 + 1000 = 5500 ms, so
    // 5.5 seconds.
    const qint64 since = Clock::instance().monotonicMSecs() - *m_connection->idleEventAt;
    return double(since + kNotificationMs) / 1000.0;
}

} // namespace agent
