// Another user's flood against the real VelmoraAgentDaemon: a child running
// as nobody keeps 64 connections sending REQ_INFORMATION as fast as they can
// (reading every answer), while this process (root) measures connect + HELLO
// + login (+ the answer to one request, so the login was handled) and the
// control command `message`. Prints p50/p99/max of each.
// With "audit", the attackers are 4 members of CONTROL_GROUP (nobody, group
// nogroup) asking for the whole audit trail in loops, over a trail of 12 MiB
// written before the service starts; the command measured is then `audit`.
// With "rest", no attacker: the same samples on an idle service.
//   bench_service_flood [SAMPLES] [audit|rest]
#include "BenchService.h"
#include "ipc/FrameReader.h"
#include "ipc/UnixSocket.h"
#include "ipc/control/ControlAudit.h"
#include "ipc/control/ControlClient.h"
#include "ipc/control/ControlProtocol.h"
#include "ipc/session/MessageKinds.h"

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
#include <thread>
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

// A member of CONTROL_GROUP reading the whole trail again and again: never returns.
[[noreturn]] void readAudit(const QString& controlPath, uid_t uid, gid_t gid)
{
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        _exit(2);
    const QByteArray query = control::AuditQuery {}.encode();
    for (;;) {
        try {
            ControlClient(controlPath).request(control::REQ_AUDIT, query);
        } catch (const std::exception&) {
            QThread::msleep(10);
        }
    }
}

// 12 MiB of admins' records of an earlier year, as the service writes them.
void writeOldTrail(const QString& folder)
{
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    QFile file(folder + QStringLiteral("/audit.jsonl"));
    file.open(QIODevice::WriteOnly);
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray line = "{\"time\":\"2026-01-01T00:00:00.000Z\",\"event\":\"control\",\"caller_uid\":0,"
                            "\"caller\":\"root\",\"command\":\"message\",\"level\":\"info\",\"ok\":true,"
                            "\"reached\":12,\"skipped\":0,\"pad\":\""
        + QByteArray(100, 'x') + "\"}\n";
    for (qint64 written = 0; written < 12 * 1024 * 1024; written += line.size())
        file.write(line);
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
    const bool audit = argc > 2 && QByteArray(argv[2]) == "audit";
    const bool rest = argc > 2 && QByteArray(argv[2]) == "rest";
    const passwd* nobody = ::getpwnam("nobody");
    const group* nogroup = ::getgrnam("nogroup");
    if (::geteuid() != 0 || !nobody || !nogroup)
        die(QStringLiteral("run as root (the attackers run as nobody, group nogroup)"));
    QTemporaryDir state;
    if (audit)
        writeOldTrail(state.path() + QStringLiteral("/state"));
    BenchService service({},
        audit ? "CONTROL_GROUP = nogroup\nSTATE_DIR = " + QFile::encodeName(state.path()) + "/state\n"
              : QByteArray());
    if (!service.error().isEmpty())
        die(service.error());
    const QString controlPath = service.controlPath();
    const sockaddr_un address = unixAddress(service.ipcPath());

    std::vector<pid_t> attackers;
    for (int i = 0; i < (rest ? 0 : audit ? 4 : 1); ++i) {
        const pid_t attacker = ::fork();
        if (attacker == 0 && audit)
            readAudit(controlPath, nobody->pw_uid, nogroup->gr_gid);
        if (attacker == 0)
            flood(address, nobody->pw_uid, nobody->pw_gid);
        attackers.push_back(attacker);
    }
    QThread::msleep(1000);
    const int held = QDir(QStringLiteral("/proc/%1/fd").arg(service.pid())).count() - 2;

    std::vector<double> logins;
    std::vector<double> commands;
    const QByteArray opening = encodeFrame(REQ_HELLO, QByteArray(1, char(kIpcProtocolVersion)));
    const QByteArray login = encodeFrame(REQ_LOGIN, "root") + encodeFrame(REQ_INFORMATION);
    // The measured logins are root's too, and every uid's requests are
    // metered (100 frames a second, burst 200): three frames a sample back
    // to back drain root's burst after some 70 samples, and each later
    // sample then waits about 10 ms a frame for root's own tokens (p50 30 ms
    // with or without the flood). One sample each 40 ms (75 frames a second)
    // keeps the measurement below its own budget: what remains is the cost
    // of the other user's flood.
    const Clock::time_point first = Clock::now();
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_until(first + std::chrono::milliseconds(40) * i);
        const Clock::time_point start = Clock::now();
        const int fd = connectTo(address);
        FrameReader reader;
        if (fd < 0 || ::send(fd, opening.constData(), size_t(opening.size()), MSG_NOSIGNAL) != opening.size()
            || !waitForFrame(fd, reader, MSG_HELLO)
            || ::send(fd, login.constData(), size_t(login.size()), MSG_NOSIGNAL) != login.size()
            || !waitForFrame(fd, reader, MSG_INFORMATION))
            die(QStringLiteral("login %1 did not go through").arg(i));
        logins.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ::close(fd);
        if (i % 4 == 0) {
            control::Request request;
            request.command = control::Command::Message;
            request.level = QStringLiteral("info");
            request.text = QStringLiteral("flood round %1").arg(i);
            const Clock::time_point t = Clock::now();
            const auto reply = audit
                ? ControlClient(controlPath, 60000)
                      .request(control::REQ_AUDIT, control::AuditQuery {}.encode())
                : ControlClient(controlPath).request(control::REQ_SEND, request.encode());
            if (reply.kind != (audit ? control::REPLY_AUDIT : control::REPLY_SENT))
                die(QStringLiteral("the service refused the command"));
            commands.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        }
    }
    for (const pid_t attacker : attackers) {
        ::kill(attacker, SIGKILL);
        ::waitpid(attacker, nullptr, 0);
    }
    service.stop();
    std::printf("service descriptors with the attacker connected: %d\n", held);
    std::printf("%s: connect+HELLO+login+answer p50 %.2f ms, p99 %.2f ms, max %.2f ms (%d samples)\n",
        rest        ? "at rest"
            : audit ? "under 4 members' audit loops over 12 MiB"
                    : "under nobody's flood (64 connections)",
        percentile(logins, 0.5), percentile(logins, 0.99), percentile(logins, 1.0), samples);
    std::printf("control command %s: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu samples)\n",
        audit ? "audit" : "message", percentile(commands, 0.5), percentile(commands, 0.99),
        percentile(commands, 1.0), commands.size());
    return 0;
}
