// Another user's flood against the real VelmoraAgentDaemon: a child running
// as nobody keeps 64 connections sending REQ_INFORMATION as fast as they can
// (reading every answer), while this process (root) measures connect + HELLO
// + login (+ the answer to one request, so the login was handled) and the
// control command `message`. Prints p50/p99/max of each.
//   bench_service_flood [SAMPLES]
#include "BenchService.h"
#include "ipc/ControlClient.h"
#include "ipc/ControlProtocol.h"
#include "ipc/FrameReader.h"
#include "ipc/MessageKinds.h"
#include "ipc/UnixSocket.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace agent;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const QString& text)
{
    std::fprintf(stderr, "bench_service_flood: %s\n", qPrintable(text));
    std::exit(1);
}

// Returns a blocking, connected socket that the caller must close, or -1 with nothing left open.
int connectTo(const sockaddr_un& address)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The attacker: never returns.
[[noreturn]] void flood(const sockaddr_un& address, uid_t uid, gid_t gid)
{
    // The uid goes last: once it is no longer root, setgroups and setresgid would be refused.
    // Setting the real, effective and saved ids together leaves the child no root id to return to.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        _exit(2);
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    const QByteArray hello = encodeFrame(REQ_HELLO, QByteArray(1, char(kIpcProtocolVersion)));
    // Sixty-four requests joined in one buffer, so that a single send hands over a whole batch
    // instead of costing one system call per request.
    QByteArray burst;
    for (int i = 0; i < 64; ++i)
        burst += encodeFrame(REQ_INFORMATION);
    for (int i = 0; i < 64; ++i) {
        // A connection that fails is skipped, not retried, so 64 is the upper limit of what the
        // child holds.
        const int fd = connectTo(address);
        if (fd < 0)
            continue;
        ::send(fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL);
        epoll_event ev = {};
        // Without EPOLLET the events are level-triggered: a socket with room in its send buffer is
        // reported on every wait, so the loop keeps sending with no state of its own per
        // connection.
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.fd = fd;
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
    }
    char buffer[65536];
    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(epollFd, events, 64, 1000);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (events[i].events & EPOLLIN) {
                // Zero means the service closed the connection, so the socket is dropped before
                // anything more is sent on it. A result of -1, such as nothing left to read, falls
                // through to the send below.
                if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0) {
                    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    continue;
                }
            }
            if (events[i].events & EPOLLOUT)
                ::send(fd, burst.constData(), size_t(burst.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
}

// Reads frames from fd until one of kind arrives; false on close or 5 s.
bool waitFor(int fd, FrameReader& reader, quint8 kind)
{
    const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
    char buffer[4096];
    while (Clock::now() < end) {
        // One recv can bring several frames, so those already buffered are used up before blocking
        // again. Frames of another kind are dropped; bytes after the match stay in the caller's
        // reader for the next call.
        while (reader.hasFrame()) {
            if (reader.takeFrame().kind == kind)
                return true;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        reader.feed(buffer, n);
    }
    return false;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

} // namespace

int main(int argc, char** argv)
{
    const int samples = argc > 1 ? std::atoi(argv[1]) : 200;
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        die(QStringLiteral("run as root (the attacker runs as nobody)"));
    BenchService service;
    if (!service.error().isEmpty())
        die(service.error());
    const QString controlPath = service.controlPath();
    const sockaddr_un address = unixAddress(service.ipcPath());

    // The child gets the address and nobody's ids through its copy of memory. flood() does not
    // return, so the child never reaches the measurements below.
    const pid_t attacker = ::fork();
    if (attacker == 0)
        flood(address, nobody->pw_uid, nobody->pw_gid);
    // Gives the child time to connect and get the flood going before descriptors are counted and
    // logins timed.
    QThread::msleep(1000);
    // The listing includes . and .., hence the 2. What remains also counts the service's own
    // descriptors, not just the flood's connections.
    const int held = QDir(QStringLiteral("/proc/%1/fd").arg(service.pid())).count() - 2;

    std::vector<double> logins;
    std::vector<double> commands;
    const QByteArray opening = encodeFrame(REQ_HELLO, QByteArray(1, char(kIpcProtocolVersion)));
    const QByteArray login = encodeFrame(REQ_LOGIN, "root") + encodeFrame(REQ_INFORMATION);
    for (int i = 0; i < samples; ++i) {
        // Started before the connect, so time spent waiting for a place in the service's listen
        // queue is part of the sample.
        const Clock::time_point start = Clock::now();
        const int fd = connectTo(address);
        FrameReader reader;
        // The login is sent only after the HELLO answer came. A failed step ends the whole run
        // instead of being left out, so the percentiles cannot look good by losing the slowest
        // logins.
        if (fd < 0 || ::send(fd, opening.constData(), size_t(opening.size()), MSG_NOSIGNAL) != opening.size()
            || !waitFor(fd, reader, MSG_HELLO)
            || ::send(fd, login.constData(), size_t(login.size()), MSG_NOSIGNAL) != login.size()
            || !waitFor(fd, reader, MSG_INFORMATION))
            die(QStringLiteral("login %1 did not go through").arg(i));
        logins.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ::close(fd);
        // Every fourth round also times a command: 200 logins give 50 command samples.
        if (i % 4 == 0) {
            control::Request request;
            request.command = control::Command::Message;
            request.level = QStringLiteral("info");
            request.text = QStringLiteral("flood round %1").arg(i);
            const Clock::time_point t = Clock::now();
            const auto reply = ControlClient(controlPath).request(control::REQ_SEND, request.encode());
            if (reply.kind != control::REPLY_SENT)
                die(QStringLiteral("the service refused the command"));
            commands.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        }
    }
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);
    service.stop();
    std::printf("service descriptors with the attacker connected: %d\n", held);
    std::printf("under nobody's flood (64 connections): connect+HELLO+login+answer p50 %.2f ms, p99 %.2f ms, "
                "max %.2f ms (%d samples)\n",
        percentile(logins, 0.5), percentile(logins, 0.99), percentile(logins, 1.0), samples);
    std::printf("control command message: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu samples)\n",
        percentile(commands, 0.5), percentile(commands, 0.99), percentile(commands, 1.0), commands.size());
    return 0;
}
