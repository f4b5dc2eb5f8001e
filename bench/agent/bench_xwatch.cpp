// Times what the user sees, from outside the programs, through the X server:
//
//   bench_xwatch start TIMEOUT_MS PROGRAM [ARGS...]
//       starts PROGRAM and prints "visible <ms> cpu <ms>": the time from
//       fork() to the X server's MapNotify of a window that the tray host has
//       reparented into itself (the embedded tray icon), and the CPU time the
//       program's threads had used by then; then ends the program with
//       SIGTERM and waits for it. Any tray program is measured the same way.
//
//   bench_xwatch storm COUNT TIMEOUT_MS PROGRAM [ARGS...]
//       starts COUNT copies of PROGRAM at once (a login storm) and waits until
//       each copy has a tray icon mapped in the host: a reparented window
//       whose _NET_WM_PID is that copy's. Prints "pid <pid> <ms>" for each
//       copy (ms = its icon mapped, -1 if none) and then "storm <mapped>
//       <count> <ms of the last icon> <CPU ms of all copies by then>". Then it
//       waits for its standard input to close, so that the caller can look at
//       the copies, and ends them with SIGTERM.
//
//   bench_xwatch messages COUNT CONTROL_SOCKET
//       sends COUNT messages through the service's control socket, one at a
//       time, and prints one line per message: "message <i> <shown ms>
//       <reply ms>": from just before the control request to the MapNotify of
//       the message dialog (a top-level window titled "Information"), and to
//       the service's reply. Each dialog is then closed with WM_DELETE_WINDOW
//       (as a window manager's close button does) and its unmapping awaited,
//       so the next message shows it anew.
//
// Times are CLOCK_MONOTONIC, taken when the event is read from the X socket.
#include "ipc/control/ControlClient.h"
#include "ipc/control/ControlProtocol.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

double nowMs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Windows come and go while the tree is walked: their errors mean nothing here.
int ignoreXError(Display*, XErrorEvent*)
{
    return 0;
}

[[noreturn]] void die(const char* text)
{
    std::fprintf(stderr, "bench_xwatch: %s\n", text);
    std::exit(1);
}

// Structure events of every window under `window`.
void watchTree(Display* dpy, Window window)
{
    XSelectInput(dpy, window, SubstructureNotifyMask);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy, window, &root, &parent, &children, &count))
        return;
    for (unsigned int i = 0; i < count; ++i)
        watchTree(dpy, children[i]);
    if (children)
        XFree(children);
}

// The next X event, or false when none came before the deadline (monotonic ms).
bool nextEvent(Display* dpy, XEvent* ev, double deadline)
{
    while (!XPending(dpy)) {
        const double left = deadline - nowMs();
        if (left <= 0)
            return false;
        pollfd p = { ConnectionNumber(dpy), POLLIN, 0 };
        ::poll(&p, 1, int(left) + 1);
    }
    XNextEvent(dpy, ev);
    return true;
}

// CPU time (ms) that the live threads of `pid` have used, from the
// scheduler's nanosecond counters: clock ticks are too coarse for a start.
double cpuMs(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", int(pid));
    DIR* dir = opendir(path);
    if (!dir)
        return 0;
    double total = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char file[320];
        std::snprintf(file, sizeof file, "/proc/%d/task/%s/schedstat", int(pid), entry->d_name);
        if (FILE* f = std::fopen(file, "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(f, "%llu", &ns) == 1)
                total += double(ns) / 1e6;
            std::fclose(f);
        }
    }
    closedir(dir);
    return total;
}

pid_t spawn(char** argv)
{
    const pid_t pid = fork();
    if (pid < 0)
        die("fork failed");
    if (pid == 0) {
        // Our standard output is the caller's pipe: the program must not hold it.
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        execvp(argv[0], argv);
        _exit(127);
    }
    return pid;
}

void endAll(const std::vector<pid_t>& pids)
{
    for (const pid_t pid : pids)
        kill(pid, SIGTERM);
    const double deadline = nowMs() + 10000;
    std::set<pid_t> left(pids.begin(), pids.end());
    while (!left.empty() && nowMs() < deadline) {
        for (auto it = left.begin(); it != left.end();)
            it = waitpid(*it, nullptr, WNOHANG) == *it ? left.erase(it) : std::next(it);
        usleep(10000);
    }
    for (const pid_t pid : left) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// The process that made `window`, from the _NET_WM_PID that Qt sets; 0 if unknown.
pid_t windowPid(Display* dpy, Window window)
{
    const Atom netPid = XInternAtom(dpy, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    pid_t pid = 0;
    if (XGetWindowProperty(
            dpy, window, netPid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data)
            == Success
        && data) {
        if (format == 32 && count == 1)
            pid = pid_t(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return pid;
}

// Follows the tray host's embedding through one event of the watched tree:
// returns the embedded icon window that it shows mapped, or 0.
Window iconMapped(Display* dpy, const XEvent& ev, std::set<Window>& embedded)
{
    switch (ev.type) {
    case CreateNotify:
        XSelectInput(dpy, ev.xcreatewindow.window, SubstructureNotifyMask);
        return 0;
    case ReparentNotify: {
        if (ev.xreparent.parent == DefaultRootWindow(dpy))
            return 0;
        // The host may map it before this client watches the new parent:
        // watch the window itself, then ask its state.
        const Window icon = ev.xreparent.window;
        embedded.insert(icon);
        XSelectInput(dpy, icon, StructureNotifyMask);
        XWindowAttributes attributes {};
        return XGetWindowAttributes(dpy, icon, &attributes) && attributes.map_state != IsUnmapped ? icon : 0;
    }
    case MapNotify:
        return embedded.count(ev.xmap.window) ? ev.xmap.window : 0;
    default:
        return 0;
    }
}

int runStorm(Display* dpy, int count, int timeoutMs, char** argv)
{
    watchTree(dpy, DefaultRootWindow(dpy));
    XSync(dpy, False);

    const double t0 = nowMs();
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i)
        pids.push_back(spawn(argv));
    const std::set<pid_t> ours(pids.begin(), pids.end());

    std::map<pid_t, double> mappedAt;
    std::set<Window> embedded;
    const double deadline = t0 + timeoutMs;
    XEvent ev;
    while (int(mappedAt.size()) < count && nextEvent(dpy, &ev, deadline)) {
        if (const Window icon = iconMapped(dpy, ev, embedded)) {
            const pid_t pid = windowPid(dpy, icon);
            if (ours.count(pid) && !mappedAt.count(pid))
                mappedAt[pid] = nowMs() - t0;
        }
    }
    double cpu = 0;
    for (const pid_t pid : pids)
        cpu += cpuMs(pid);
    double last = 0;
    for (const pid_t pid : pids) {
        const auto it = mappedAt.find(pid);
        std::printf("pid %d %.3f\n", int(pid), it == mappedAt.end() ? -1.0 : it->second);
        if (it != mappedAt.end())
            last = std::max(last, it->second);
    }
    std::printf("storm %d %d %.3f %.3f\n", int(mappedAt.size()), count, last, cpu);
    std::fflush(stdout);

    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) { }
    endAll(pids);
    return int(mappedAt.size()) == count ? 0 : 1;
}

int runStart(Display* dpy, int timeoutMs, char** argv)
{
    watchTree(dpy, DefaultRootWindow(dpy));
    XSync(dpy, False);

    const double t0 = nowMs();
    const pid_t pid = fork();
    if (pid < 0)
        die("fork failed");
    if (pid == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }

    std::set<Window> embedded;
    double visible = -1;
    double cpu = 0;
    const double deadline = t0 + timeoutMs;
    XEvent ev;
    while (visible < 0 && nextEvent(dpy, &ev, deadline)) {
        if (iconMapped(dpy, ev, embedded)) {
            visible = nowMs() - t0;
            cpu = cpuMs(pid);
        }
    }

    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
        std::printf("exited %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        return 1;
    }
    if (visible >= 0)
        std::printf("visible %.3f cpu %.3f\n", visible, cpu);
    else
        std::printf("timeout\n");
    std::fflush(stdout);
    kill(pid, SIGTERM);
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) != pid; ++i)
        usleep(10000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return visible >= 0 ? 0 : 1;
}

// The window's title as the EWMH name (UTF-8), which Qt sets.
QString windowName(Display* dpy, Window w)
{
    const Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    QString text;
    if (XGetWindowProperty(dpy, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data)
            == Success
        && data) {
        text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(count));
        XFree(data);
    }
    return text;
}

int runMessages(Display* dpy, int count, const QString& controlPath)
{
    using namespace agent;
    const Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSync(dpy, False);
    const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(dpy, "WM_DELETE_WINDOW", False);

    for (int i = 0; i < count; ++i) {
        control::Request request;
        request.command = control::Command::Message;
        request.level = QStringLiteral("info");
        request.text = QStringLiteral("Benchmark message %1").arg(i);
        const QByteArray payload = request.encode();

        // The request blocks until the service answers; the dialog may be on
        // screen before that, so the X events are read meanwhile here.
        std::atomic<double> t0 { 0 };
        std::atomic<double> replied { -1 };
        std::atomic<bool> failed { false };
        std::thread sender([&] {
            t0 = nowMs();
            try {
                const ControlClient::Reply reply
                    = ControlClient(controlPath).request(control::REQ_SEND, payload);
                failed = reply.kind != control::REPLY_SENT;
            } catch (...) {
                failed = true;
            }
            replied = nowMs();
        });

        double shown = -1;
        Window dialog = 0;
        XEvent ev;
        const double deadline = nowMs() + 5000;
        while (shown < 0 && nextEvent(dpy, &ev, deadline)) {
            if (std::getenv("BENCH_XWATCH_DEBUG"))
                std::fprintf(stderr, "event %d window 0x%lx\n", ev.type, ev.xany.window);
            if (ev.type != MapNotify || ev.xmap.event != root || ev.xmap.override_redirect)
                continue;
            // Qt makes a new native window for each showing after a close.
            if (windowName(dpy, ev.xmap.window) == QStringLiteral("Information")) {
                dialog = ev.xmap.window;
                shown = nowMs();
            }
        }
        sender.join();
        if (failed)
            die("the service did not take the message");
        if (shown < 0)
            die("no message dialog was mapped within 5 s");
        std::printf("message %d %.3f %.3f\n", i, shown - t0, replied - t0);
        std::fflush(stdout);

        XEvent close {};
        close.xclient.type = ClientMessage;
        close.xclient.window = dialog;
        close.xclient.message_type = protocols;
        close.xclient.format = 32;
        close.xclient.data.l[0] = long(deleteWindow);
        close.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy, dialog, False, NoEventMask, &close);
        XFlush(dpy);
        bool unmapped = false;
        const double closeDeadline = nowMs() + 5000;
        while (!unmapped && nextEvent(dpy, &ev, closeDeadline))
            unmapped = (ev.type == UnmapNotify && ev.xunmap.window == dialog)
                || (ev.type == DestroyNotify && ev.xdestroywindow.window == dialog);
        if (!unmapped)
            die("the message dialog did not close");
        usleep(20000);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        die("usage: bench_xwatch start TIMEOUT_MS PROGRAM [ARGS...] | storm COUNT TIMEOUT_MS PROGRAM "
            "[ARGS...]"
            " | messages COUNT CONTROL_SOCKET");
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        die("cannot open the X display");
    XSetErrorHandler(ignoreXError);
    const int number = std::atoi(argv[2]);
    if (std::strcmp(argv[1], "start") == 0)
        return runStart(dpy, number, argv + 3);
    if (std::strcmp(argv[1], "storm") == 0 && argc > 4)
        return runStorm(dpy, number, std::atoi(argv[3]), argv + 4);
    if (std::strcmp(argv[1], "messages") == 0)
        return runMessages(dpy, number, QString::fromLocal8Bit(argv[3]));
    die("unknown mode");
}
