/* A Wayland compositor that shows nothing and offers only what an idle
 * client binds: wl_seat and, as asked, ext_idle_notifier_v1 and/or
 * org_kde_kwin_idle. The test drives it through standard input, one word a
 * line: "idle" sends the idle event to every notification, "resume" the
 * resumed event. It prints "ready" once its socket listens.
 *
 *   fake_idle_compositor SOCKET_NAME [ext] [kde]
 *
 * SOCKET_NAME is made in $XDG_RUNTIME_DIR. */
#include "ext-idle-notify-v1-server-protocol.h"
#include "idle-server-protocol.h"

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <wayland-server.h>

/* Runs a single-threaded Wayland server whose idle events come from words on standard input, not
   from real inactivity. Clients bind the advertised globals and ask them for notification objects;
   both protocols' objects join this one list, linked through the resource's own link. A word read
   in main reaches send_all, which walks the list and sends each object the event of its own
   protocol. A destructor takes an object off the list again, so the list holds live resources
   only. */
static struct wl_list notifications; /* struct wl_resource links */

static void destroy_request(struct wl_client* client, struct wl_resource* resource)
{
    (void)client;
    /* Runs the resource's destructor too, if it was given one, so a notification leaves the list
       here just as it does when its client disconnects. */
    wl_resource_destroy(resource);
}

static void unlink_notification(struct wl_resource* resource)
{
    wl_list_remove(wl_resource_get_link(resource));
}

static void get_none(struct wl_client* client, struct wl_resource* resource, uint32_t id)
{
    (void)client;
    (void)resource;
    (void)id; /* no pointer, keyboard or touch here */
}

static const struct wl_seat_interface seat_impl = { get_none, get_none, get_none, destroy_request };

static void bind_seat(struct wl_client* client, void* data, uint32_t version, uint32_t id)
{
    (void)data;
    struct wl_resource* r = wl_resource_create(client, &wl_seat_interface, (int)version, id);
    wl_resource_set_implementation(r, &seat_impl, NULL, NULL);
    /* Capabilities 0 announce a seat without devices, so a client has no reason to call the get_
       requests. */
    wl_seat_send_capabilities(r, 0);
}

static const struct ext_idle_notification_v1_interface ext_notification_impl = { destroy_request };

/* The timeout is ignored: the object stays silent until the next word arrives, even if "idle" was
   sent before it was created. */
static void ext_get_notification(struct wl_client* client, struct wl_resource* resource, uint32_t id,
    uint32_t timeout, struct wl_resource* seat)
{
    (void)resource;
    (void)timeout;
    (void)seat;
    struct wl_resource* r = wl_resource_create(client, &ext_idle_notification_v1_interface, 1, id);
    wl_resource_set_implementation(r, &ext_notification_impl, NULL, unlink_notification);
    wl_list_insert(&notifications, wl_resource_get_link(r));
}

static const struct ext_idle_notifier_v1_interface ext_notifier_impl = { destroy_request, ext_get_notification };

static void bind_ext(struct wl_client* client, void* data, uint32_t version, uint32_t id)
{
    (void)data;
    struct wl_resource* r = wl_resource_create(client, &ext_idle_notifier_v1_interface, (int)version, id);
    wl_resource_set_implementation(r, &ext_notifier_impl, NULL, NULL);
}

static void simulate_activity(struct wl_client* client, struct wl_resource* resource)
{
    (void)client;
    (void)resource;
}

static const struct org_kde_kwin_idle_timeout_interface kde_timeout_impl = { destroy_request, simulate_activity };

/* Here the seat comes before the timeout, the reverse of ext_get_notification; the order must
   match the generated interface struct. */
static void kde_get_timeout(struct wl_client* client, struct wl_resource* resource, uint32_t id,
    struct wl_resource* seat, uint32_t timeout)
{
    (void)resource;
    (void)timeout;
    (void)seat;
    struct wl_resource* r = wl_resource_create(client, &org_kde_kwin_idle_timeout_interface, 1, id);
    wl_resource_set_implementation(r, &kde_timeout_impl, NULL, unlink_notification);
    wl_list_insert(&notifications, wl_resource_get_link(r));
}

static const struct org_kde_kwin_idle_interface kde_idle_impl = { kde_get_timeout };

static void bind_kde(struct wl_client* client, void* data, uint32_t version, uint32_t id)
{
    (void)data;
    struct wl_resource* r = wl_resource_create(client, &org_kde_kwin_idle_interface, (int)version, id);
    wl_resource_set_implementation(r, &kde_idle_impl, NULL, NULL);
}

/* Keeps no idle state: a repeated "idle" sends the event again, and an empty list sends nothing. */
static void send_all(int idle)
{
    struct wl_resource* r;
    wl_resource_for_each(r, &notifications)
    {
        /* The list mixes two protocols, so interface and implementation pointer tell which send
           function fits the resource. */
        if (wl_resource_instance_of(r, &ext_idle_notification_v1_interface, &ext_notification_impl)) {
            if (idle)
                ext_idle_notification_v1_send_idled(r);
            else
                ext_idle_notification_v1_send_resumed(r);
        } else if (idle) {
            org_kde_kwin_idle_timeout_send_idle(r);
        } else {
            org_kde_kwin_idle_timeout_send_resumed(r);
        }
    }
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: fake_idle_compositor SOCKET_NAME [ext] [kde]\n");
        return 2;
    }
    /* Must come before clients are dispatched, as inserting needs an initialised head. */
    wl_list_init(&notifications);
    struct wl_display* display = wl_display_create();
    if (!display || wl_display_add_socket(display, argv[1]) != 0) {
        fprintf(stderr, "fake_idle_compositor: cannot listen on %s\n", argv[1]);
        return 1;
    }
    wl_global_create(display, &wl_seat_interface, 1, NULL, bind_seat);
    /* With neither word only wl_seat is offered; other words are ignored. */
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "ext") == 0)
            wl_global_create(display, &ext_idle_notifier_v1_interface, 1, NULL, bind_ext);
        else if (strcmp(argv[i], "kde") == 0)
            wl_global_create(display, &org_kde_kwin_idle_interface, 1, NULL, bind_kde);
    }
    printf("ready\n");
    /* Standard output to a pipe is block buffered, so without the flush a waiting parent would not
       see the line. */
    fflush(stdout);

    struct wl_event_loop* loop = wl_display_get_event_loop(display);
    struct pollfd fds[2] = { { wl_event_loop_get_fd(loop), POLLIN, 0 }, { STDIN_FILENO, POLLIN, 0 } };
    char line[64];
    for (;;) {
        /* Events are only queued when sent; flush before poll blocks, or clients would not get
           them until something else woke the loop. */
        wl_display_flush_clients(display);
        if (poll(fds, 2, -1) < 0)
            continue;
        /* Timeout 0 handles what is pending and returns, so standard input gets its turn. */
        if (fds[0].revents)
            wl_event_loop_dispatch(loop, 0);
        /* Any revents count, not just POLLIN: a closed pipe may report only POLLHUP, and fgets
           then returns NULL and ends the loop. */
        if (fds[1].revents) {
            if (!fgets(line, sizeof line, stdin))
                break; /* the test has gone */
            /* Only the prefix is compared because fgets keeps the newline: "idle\n" matches on its
               first 4 characters. */
            if (strncmp(line, "idle", 4) == 0)
                send_all(1);
            else if (strncmp(line, "resume", 6) == 0)
                send_all(0);
        }
    }
    wl_display_destroy(display);
    return 0;
}
