// Connects many light sessions to the real VelmoraAgentDaemon, broadcasts a
// message through the control socket and measures the time until the last
// session has all of it, and the service's memory per connected session.
//   bench_service_broadcast [SESSIONS] [ROUNDS]
#include "BenchService.h"
#include "ipc/FrameReader.h"
#include "ipc/UnixSocket.h"
#include "ipc/control/ControlClient.h"
#include "ipc/control/ControlProtocol.h"
#include "ipc/control/SessionsReport.h"
#include "ipc/session/MessageKinds.h"
#include "ipc/session/StateReport.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace agent;
using Clock = std::chrono::steady_clock;

namespace {

struct Session
{
    FileDescriptor fd;
    FrameReader reader;
    int frames = 0;
};

[[noreturn]] void die(const QString& text)
{
    std::fprintf(stderr, "bench_service_broadcast: %s\n", qPrintable(text));
    std::exit(1);
}

// A field of /proc/<pid>/status or smaps_rollup, in KiB.
qint64 procKiB(qint64 pid, const char* file, const char* field)
{
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

void raiseFileLimit(rlim_t wanted)
{
    rlimit limit = {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted)
        die(QStringLiteral("open files limited to %1; run with a higher ulimit -n").arg(limit.rlim_cur));
}

void sendAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            die(QStringLiteral("send failed: %1").arg(errnoText(errno)));
        done += n > 0 ? n : 0;
    }
}

// Reads what is ready on the sessions until each of [first, end) (all by
// default) has `wanted` frames; returns when the last one completed.
Clock::time_point readUntil(
    int epollFd, std::vector<Session>& sessions, int wanted, size_t first = 0, size_t end = size_t(-1))
{
    int missing = 0;
    for (size_t i = first; i < std::min(end, sessions.size()); ++i)
        missing += sessions[i].frames < wanted ? 1 : 0;
    Clock::time_point last = Clock::now();
    std::vector<epoll_event> events(256);
    char buffer[16 * 1024];
    while (missing > 0) {
        const int n = ::epoll_wait(epollFd, events.data(), int(events.size()), 10000);
        if (n == 0)
            die(QStringLiteral("%1 sessions still waiting after 10 s").arg(missing));
        for (int i = 0; i < n; ++i) {
            Session& s = sessions[events[size_t(i)].data.u32];
            const ssize_t got = ::recv(s.fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got == 0)
                die(QStringLiteral("the service closed a session"));
            if (got < 0)
                continue;
            s.reader.feed(buffer, got);
            while (s.reader.hasFrame()) {
                s.reader.takeFrame();
                const size_t index = events[size_t(i)].data.u32;
                if (++s.frames == wanted && index >= first && index < end) {
                    --missing;
                    last = Clock::now();
                }
            }
        }
    }
    return last;
}

// Sessions that announced a user, as velmora-agentctl lists them (its text
// stays put where the reply's encoding may change).
int countLoggedIn(const QString&)
{
    QProcess ctl;
    ctl.start(QStringLiteral(VELMORA_BIN_DIR "/velmora-agentctl"), { QStringLiteral("sessions") });
    if (!ctl.waitForFinished(10000))
        return -1;
    int n = 0;
    for (const QByteArray& line : ctl.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        // "- <uid> <name> ... no-agent ...": a logind session with no agent.
        n += (words.size() >= 3 && words[0] != "-" && words[2] != "-") ? 1 : 0;
    }
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    raiseFileLimit(rlim_t(count) + 256);

    BenchService service(
        // A quarter of the places is kept for users that hold no connection
        // yet, and all of these sessions come from one uid (see below).
        { QStringLiteral("--max-sessions=%1").arg(2 * count + 16),
            QStringLiteral("--max-sessions-per-uid=%1").arg(count + 16) });
    if (!service.error().isEmpty())
        die(service.error());
    const QString controlPath = service.controlPath();
    const qint64 pid = service.pid();
    QThread::msleep(200);
    const qint64 rssBefore = procKiB(pid, "status", "VmRSS");
    const qint64 pssBefore = procKiB(pid, "smaps_rollup", "Pss");

    // Sessions: connect, HELLO, login as user<i> (root may announce anyone,
    // and only sessions that announced a login get a broadcast, which is why
    // they all come from this uid). The service meters each uid's frames (100
    // a second, a burst of 200) and closes a connection whose HELLO it has not
    // read within 2 s, so the sessions connect in batches that keep this uid
    // below that rate: 45 sessions (90 frames) a second. Only the setup is
    // paced; the broadcasts are the service's output, which no limit meters.
    constexpr int kBatch = 45;
    constexpr auto kBatchPeriod = std::chrono::milliseconds(1000);
    const int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Session> sessions(static_cast<size_t>(count));
    const sockaddr_un address = unixAddress(service.ipcPath());
    for (int first = 0; first < count; first += kBatch) {
        const Clock::time_point batchStart = Clock::now();
        const int end = std::min(count, first + kBatch);
        for (int i = first; i < end; ++i) {
            Session& s = sessions[size_t(i)];
            s.fd = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (::connect(s.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
                die(QStringLiteral("connect %1 failed: %2").arg(i).arg(errnoText(errno)));
            sendAll(s.fd.get(),
                encodeFrame(REQ_HELLO, QByteArray(1, char(kIpcProtocolVersion)))
                    + encodeFrame(REQ_LOGIN, QStringLiteral("user%1").arg(i).toUtf8()));
            epoll_event ev = {};
            ev.events = EPOLLIN;
            ev.data.u32 = quint32(i);
            ::epoll_ctl(epollFd, EPOLL_CTL_ADD, s.fd.get(), &ev);
        }
        readUntil(epollFd, sessions, 1, size_t(first), size_t(end)); // the batch's HELLOs answered
        if (end < count)
            std::this_thread::sleep_until(batchStart + kBatchPeriod);
    }
    for (int i = 0; i < 100 && countLoggedIn(controlPath) < count; ++i)
        QThread::msleep(50);
    if (const int in = countLoggedIn(controlPath); in != count)
        die(QStringLiteral("not every session logged in (%1 of %2)").arg(in).arg(count));
    QThread::msleep(200);
    const qint64 rssAfter = procKiB(pid, "status", "VmRSS");
    const qint64 pssAfter = procKiB(pid, "smaps_rollup", "Pss");

    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        control::Request request;
        request.command = control::Command::Message;
        request.level = QStringLiteral("info");
        request.text = QStringLiteral("Maintenance at 18:00, round %1").arg(round);
        const QByteArray payload = request.encode();
        int reached = -1;
        const Clock::time_point start = Clock::now();
        std::thread admin([&] {
            const auto reply = ControlClient(controlPath).request(control::REQ_SEND, payload);
            reached = reply.kind == control::REPLY_SENT ? 1 : 0;
        });
        const Clock::time_point last = readUntil(epollFd, sessions, round + 2);
        admin.join();
        if (reached != 1)
            die(QStringLiteral("the service refused the broadcast"));
        times.push_back(std::chrono::duration<double, std::milli>(last - start).count());
    }
    std::sort(times.begin(), times.end());

    // The admin's listing of the same sessions, half of them reported idle
    // (REQ_STATE once each, as agents do on a change): the service builds
    // every row from what it keeps and asks nobody.
    for (size_t i = 0; i < sessions.size(); i += 2) {
        StateReport idle;
        idle.state = StateReport::State::Idle;
        idle.idleSeconds = 120;
        sendAll(sessions[i].fd.get(), encodeFrame(REQ_STATE, idle.encode()));
    }
    std::vector<double> listTimes;
    qint64 listedRows = 0;
    qint64 listedBytes = 0;
    for (int round = 0; round < rounds; ++round) {
        const Clock::time_point start = Clock::now();
        const auto reply = ControlClient(controlPath).request(control::REQ_SESSIONS, {});
        const control::SessionsReply listed = control::SessionsReply::decode(reply.payload);
        listTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        listedRows = listed.rows.size() + listed.omitted;
        listedBytes = reply.payload.size();
    }
    std::sort(listTimes.begin(), listTimes.end());
    std::printf(
        "sessions listing of %lld rows (%lld bytes, %d rounds): min %.2f ms, median %.2f ms, max %.2f ms "
        "(goal: < 50 ms) %s\n",
        qlonglong(listedRows), qlonglong(listedBytes), rounds, listTimes.front(),
        listTimes[listTimes.size() / 2], listTimes.back(), listTimes.back() < 50 ? "MET" : "MISSED");

    const int exitStatus = service.stop();

    const double perSessionRss = double(rssAfter - rssBefore) / count;
    const double perSessionPss = double(pssAfter - pssBefore) / count;
    std::printf("sessions connected: %d\n", count);
    std::printf(
        "broadcast until the last session has it (%d rounds): min %.2f ms, median %.2f ms, max %.2f ms "
        "(goal: < 50 ms) %s\n",
        rounds, times.front(), times[times.size() / 2], times.back(), times.back() < 50 ? "MET" : "MISSED");
    std::printf("service memory: VmRSS %lld KiB idle, %lld KiB with the sessions: %.1f KiB per session "
                "(goal: < 32 KiB) %s\n",
        rssBefore, rssAfter, perSessionRss, perSessionRss < 32 ? "MET" : "MISSED");
    std::printf("service memory: Pss %lld KiB idle, %lld KiB with the sessions: %.1f KiB per session\n",
        pssBefore, pssAfter, perSessionPss);
    // The service's own share: from the request to the last frame handed to the kernel.
    std::vector<double> serviceTimes;
    QFile log(service.logPath());
    log.open(QIODevice::ReadOnly);
    for (const QByteArray& line : log.readAll().split('\n')) {
        const int at = line.indexOf(" session(s) in ");
        if (line.contains("Control: message") && at > 0)
            serviceTimes.push_back(line.mid(at + 15).split(' ').first().toDouble());
    }
    std::sort(serviceTimes.begin(), serviceTimes.end());
    if (!serviceTimes.empty())
        std::printf("service side, request to last send: min %.2f ms, median %.2f ms, max %.2f ms\n",
            serviceTimes.front(), serviceTimes[serviceTimes.size() / 2], serviceTimes.back());
    std::printf("service exit status after SIGTERM: %d\n", exitStatus);
    return 0;
}
