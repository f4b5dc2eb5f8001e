// One user's reconnect loop against the real VelmoraAgentDaemon: a child
// running as nobody connects, says HELLO, asks for its information, logs in
// and closes, again and again, as fast as the service lets it. Meanwhile this
// process (root) measures another user's connect + HELLO + login + answer.
// Prints the loop's answers a second, the service's CPU share, its log lines
// a second, the logind calls it made (a test logind on the private system
// bus counts them) and the other user's login p50/p99.
//   bench_service_reconnect [SECONDS]
// Needs the private buses of scripts/test-desktop.sh (see scripts/bench-service.sh).
#include "BenchService.h"
#include "ipc/FrameReader.h"
#include "ipc/UnixSocket.h"
#include "ipc/session/MessageKinds.h"

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace agent;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const QString& text)
{
    std::fprintf(stderr, "bench_service_reconnect: %s\n", qPrintable(text));
    std::exit(1);
}

int connectTo(const sockaddr_un& address)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    // Bounds each recv in readFrames: if the service stays silent for 5 s, recv returns -1 and
    // readFrames gives false instead of hanging.
    timeval timeout { 5, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// Reads until `frames` more whole frames came; false on close or time-out.
bool readFrames(int fd, FrameReader& reader, int frames, quint8 kind = 0, int* counted = nullptr)
{
    char buffer[4096];
    for (;;) {
        // Frames left in the reader by an earlier call are used before the socket is read again,
        // so the same reader must be passed for the whole connection.
        while (reader.hasFrame()) {
            const Frame frame = reader.takeFrame();
            if (counted)
                ++*counted;
            // Kind 0 accepts any frame. Otherwise other kinds are taken and dropped without
            // lowering `frames`, though `counted` has already included them.
            if ((kind == 0 || frame.kind == kind) && --frames == 0)
                return true;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        reader.feed(buffer, n);
    }
}

// The attacker: writes the number of answers it got to `out`, then exits.
[[noreturn]] void reconnectLoop(
    const sockaddr_un& address, const passwd& user, int out, Clock::time_point end)
{
    // Groups and gid are changed while the process is still root; after setresuid it would no
    // longer be allowed to.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user.pw_gid, user.pw_gid, user.pw_gid) != 0
        || ::setresuid(user.pw_uid, user.pw_uid, user.pw_uid) != 0)
        _exit(2);
    const QByteArray hello = encodeFrame(REQ_HELLO, QByteArray(1, char(kIpcProtocolVersion)));
    const QByteArray asks = encodeFrame(REQ_INFORMATION) + encodeFrame(REQ_LOGIN, QByteArray(user.pw_name));
    qint64 answers = 0;
    // `end` was computed by the parent before the fork and holds here too, as both processes read
    // the same steady clock. It is checked only between rounds, so a round already begun is
    // finished after it.
    while (Clock::now() < end) {
        const int fd = connectTo(address);
        if (fd < 0)
            continue;
        FrameReader reader;
        int counted = 0;
        // Each wait ends at the first frame of any kind, so a complete round counts two answers:
        // one to HELLO and one to the joined requests. The socket is then closed without waiting
        // for more.
        if (::send(fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL) == hello.size()
            && readFrames(fd, reader, 1, 0, &counted))
            if (::send(fd, asks.constData(), size_t(asks.size()), MSG_NOSIGNAL) == asks.size())
                readFrames(fd, reader, 1, 0, &counted);
        // Added even when the round broke off, so a HELLO answer counts although the second wait
        // failed.
        answers += counted;
        ::close(fd);
    }
    if (::write(out, &answers, sizeof answers) != sizeof answers)
        _exit(3);
    // _exit skips the exit handlers and the flushing of stdio buffers, which in this forked child
    // are copies of the parent's.
    _exit(0);
}

// With 50 samples, 0.5 picks index 25, 0.99 gives 49.5 and so index 49, and 1.0 is clamped from 50
// to 49. An empty vector gives -1.
double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// User + system CPU time of pid in seconds.
double cpuSeconds(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.readAll();
    // The process name stands in parentheses and may itself hold spaces or brackets, so splitting
    // starts after the last one. Index 0 is then the state, the third field of the line, which
    // puts utime (14th) at 11 and stime (15th) at 12.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() < 13
        ? -1
        : double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

QList<QByteArray> lines(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().split('\n') : QList<QByteArray>();
}

int lineCount(const QString& path)
{
    // Text ending in a newline splits into one extra empty piece: "a\nb\n" gives three pieces, so
    // 2 lines. An unreadable file gives no pieces, and max turns the -1 into 0.
    return std::max(0, lines(path).size() - 1);
}

// The most frequent kinds of log line from line `from` on (numbers and the
// time stamp left out), for telling where the lines come from.
void printLineKinds(const QString& path, int from)
{
    QMap<QByteArray, int> kinds;
    const QList<QByteArray> all = lines(path);
    for (int i = from; i < all.size(); ++i) {
        QByteArray kind = all.at(i).mid(24).left(60);
        // Each digit becomes one #, so lines differing only in their numbers fall together as long
        // as the numbers have the same length: 12 and 57 both become ##, while 123 becomes ###.
        for (char& c : kind)
            if (c >= '0' && c <= '9')
                c = '#';
        // Skips the empty piece after the last newline, and any line too short to have text beyond
        // the part cut off.
        if (!kind.isEmpty())
            ++kinds[kind];
    }
    std::vector<std::pair<int, QByteArray>> sorted;
    for (auto it = kinds.cbegin(); it != kinds.cend(); ++it)
        sorted.emplace_back(it.value(), it.key());
    // Sorting through reverse iterators puts the highest count first; equal counts are ordered by
    // their text, descending.
    std::sort(sorted.rbegin(), sorted.rend());
    for (size_t i = 0; i < std::min<size_t>(5, sorted.size()); ++i)
        std::printf("  %6d  %s\n", sorted[i].first, sorted[i].second.constData());
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        die(QStringLiteral("run as root (the attacker runs as nobody)"));
    if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"))
        die(QStringLiteral("needs a private system bus: run it inside scripts/test-desktop.sh"));
    // getpwnam returns static storage that a later account lookup may overwrite; the copy keeps
    // the uid and gid for the child.
    const passwd attacker = *nobody;

    QTemporaryDir logindDir;
    const QString calls = logindDir.filePath(QStringLiteral("calls"));
    QProcess logind;
    logind.start(QStringLiteral(VELMORA_TESTS_DIR "/fake_logind"), { calls });
    // The service is started only after this line arrives, so that the test logind is already
    // there when the service comes up.
    if (!logind.waitForReadyRead(10000) || !logind.readLine().startsWith("ready"))
        die(QStringLiteral("the test logind did not start"));

    BenchService service;
    if (!service.error().isEmpty())
        die(service.error());
    const sockaddr_un address = unixAddress(service.ipcPath());
    // Lets the service's start-up work settle, so that it stays out of the baselines taken below.
    QThread::msleep(500);

    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        die(QStringLiteral("no pipe"));
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(seconds);
    // The baselines are taken before the fork, so the differences computed at the end cover the
    // loop from its first connection.
    const double cpuBefore = cpuSeconds(service.pid());
    const int linesBefore = lineCount(service.logPath());
    const int callsBefore = lineCount(calls);
    const pid_t child = ::fork();
    // The child does not come back from this call. The parent then closes its own write end, so
    // that if the child dies without writing, the read below sees end of file instead of blocking
    // forever.
    if (child == 0)
        reconnectLoop(address, attacker, pipeFds[1], end);
    ::close(pipeFds[1]);

    // Root stands for the other user: its login must stay quick.
    std::vector<double> logins;
    int otherAnswers = 0;
    const QByteArray opening = encodeFrame(REQ_HELLO, QByteArray(1, char(kIpcProtocolVersion)));
    const QByteArray login = encodeFrame(REQ_LOGIN, "root") + encodeFrame(REQ_INFORMATION);
    while (Clock::now() < end) {
        const Clock::time_point t = Clock::now();
        const int fd = connectTo(address);
        FrameReader reader;
        if (fd < 0 || ::send(fd, opening.constData(), size_t(opening.size()), MSG_NOSIGNAL) != opening.size()
            || !readFrames(fd, reader, 1, MSG_HELLO)
            || ::send(fd, login.constData(), size_t(login.size()), MSG_NOSIGNAL) != login.size()
            || !readFrames(fd, reader, 1, MSG_INFORMATION))
            die(QStringLiteral("the other user's login did not go through"));
        logins.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        // The HELLO answer and the information answer. They are added to the loop's answers when
        // the logind calls are set against the total.
        otherAnswers += 2;
        ::close(fd);
        // Keeps this side light beside the loop: at most about 20 logins a second, so fewer than
        // 200 samples in a 10 s run.
        QThread::msleep(50);
    }
    qint64 answers = -1;
    // Blocks until the child has finished its last round and reported. A child that exited early
    // leaves the pipe empty, and the short read ends the run.
    if (::read(pipeFds[0], &answers, sizeof answers) != sizeof answers)
        die(QStringLiteral("the reconnect loop failed"));
    ::waitpid(child, nullptr, 0);
    // Taken after the child's report, so it includes any overrun past `end`; the rates divide by
    // this and not by the requested seconds.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Must be read while the service still runs: its /proc entry goes away with the process.
    const double cpu = cpuSeconds(service.pid()) - cpuBefore;
    const int logLines = lineCount(service.logPath()) - linesBefore;
    const int logindCalls = lineCount(calls) - callsBefore;
    std::printf("the service's log lines meanwhile, most frequent first:\n");
    // The number of lines counted before the loop is also the index of the first line written
    // after it, so older lines are left out.
    printLineKinds(service.logPath(), linesBefore);
    service.stop();
    logind.terminate();
    logind.waitForFinished(5000);

    std::printf("reconnect loop of one uid for %.1f s: %lld answers (%.1f/s)\n", elapsed, answers,
        double(answers) / elapsed);
    // CPU seconds over elapsed seconds: 2.5 s of CPU in a 10 s run prints as 25 %. Several busy
    // threads together could exceed 100 %.
    std::printf("service CPU %.1f %% of a core, %d log lines (%.1f/s), %d logind calls for %lld answers in "
                "all (the loop's and the other user's %d)\n",
        100.0 * cpu / elapsed, logLines, double(logLines) / elapsed, logindCalls, answers + otherAnswers,
        otherAnswers);
    std::printf("another user's connect+HELLO+login+answer beside it: p50 %.2f ms, p99 %.2f ms, max %.2f ms "
                "(%zu samples)\n",
        percentile(logins, 0.5), percentile(logins, 0.99), percentile(logins, 1.0), logins.size());
    return 0;
}
