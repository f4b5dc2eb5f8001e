// A full terminal host at rest: the test logind holds SESSIONS governed
// graphical sessions of as many users, each with a light agent connected
// from its own uid and process (bound to its session in the test logind).
// Measures, on the real VelmoraAgentDaemon:
//   - its CPU time over SECONDS at rest (utime + stime from /proc, and the
//     scheduler's nanoseconds of all its threads),
//   - the logind calls it made meanwhile (the test logind records each),
//   - its account and group lookups meanwhile (nss_directory, preloaded,
//     counts every getpwnam_r/getpwuid_r/getgrouplist/getgrnam_r/getgrgid_r
//     and answers for the bench's accounts, which the machine does not have),
//   - its memory with the sessions and agents against none, per session,
//   - with every agent's state report sent at login (active, idle or
//     locked, as an agent says it on a change): the rest's figures above,
//     then kStorms times all agents' next reports at once (active and idle
//     in turn, one signal to each agent) while this process, another user,
//     opens a new session every kSampleMs: connect, HELLO, REQ_INFORMATION
//     answered (p50/p99/max; the goal is p99 < 50 ms),
//   - for DUE more sessions whose maximum (group "users") runs out within
//     the same second: the delay from each one's end (start + maximum +
//     grace) to the SessionRemoved the test logind emits once the service
//     called TerminateSession.
//   bench_service_steady [SESSIONS [SECONDS [DUE]]]
// Root only (the agents run as the bench's uids); needs the private buses of
// scripts/test-desktop.sh (see scripts/bench-service.sh).
#include "BenchService.h"
#include "ipc/FrameReader.h"
#include "ipc/UnixSocket.h"
#include "ipc/session/MessageKinds.h"
#include "ipc/session/StateReport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <numeric>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace agent;

namespace {

constexpr uint kFirstUid = 70000; // nss_directory's accounts
constexpr qint64 kMaximum = 28800; // [group:users]
constexpr qint64 kIdleLimit = 7200; // [group:users]
// Of the sessions at rest, every tenth is idle and every twentieth holds an
// idle inhibitor (a call): held sessions beside idle ones, none due.
constexpr int kIdleEvery = 10;
constexpr int kInhibitEvery = 20;
// And every tenth of the others is locked (LockedHint), under a locked limit.
constexpr int kLockedEvery = 10;
// The sessions due at once: their users' own maximum (a section each), short
// because logind's start times are on the monotonic clock, which began at boot.
constexpr qint64 kDueMaximum = 60;
constexpr qint64 kGrace = 60; // the default SESSION_BACKSTOP_GRACE
constexpr gid_t kUsersGid = 100;
// The state reports' storms and the new sessions measured beside them: one
// each kSampleMs keeps root's two frames a sample (HELLO, REQ_INFORMATION)
// at 80 a second, below the IPC server's budget of any uid (100 a second).
constexpr int kStorms = 10;
constexpr int kStormMs = 1000;
constexpr int kSampleMs = 25;

[[noreturn]] void die(const QString& text)
{
    std::fprintf(stderr, "bench_service_steady: %s\n", qPrintable(text));
    std::exit(1);
}

qint64 monotonicMs()
{
    timespec t = {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int lineCount(const QString& path)
{
    return int(readFile(path).count('\n'));
}

// A field of /proc/<pid>/status or smaps_rollup, in KiB.
qint64 procKiB(qint64 pid, const char* file, const char* field)
{
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line :
        readFile(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file))).split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// utime + stime of the process (all threads), in clock ticks.
qint64 cpuTicks(qint64 pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() < 13 ? -1 : fields.at(11).toLongLong() + fields.at(12).toLongLong();
}

// Nanoseconds on the CPU of all the process's threads (the scheduler's count).
qint64 cpuNs(qint64 pid)
{
    qint64 sum = 0;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        sum += readFile(tasks + QLatin1Char('/') + task + QStringLiteral("/schedstat"))
                   .split(' ')
                   .first()
                   .toLongLong();
    return sum;
}

QString loadAverage()
{
    return QString::fromLatin1(readFile(QStringLiteral("/proc/loadavg")).split(' ').mid(0, 3).join(' '));
}

QDBusMessage logindControl(const QString& member, const QVariantList& arguments)
{
    QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.velmora.test.Logind"), member);
    m.setArguments(arguments);
    const QDBusMessage reply = QDBusConnection::systemBus().call(m, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        die(QStringLiteral("test logind %1: %2").arg(member, reply.errorMessage()));
    return reply;
}

void addSession(const QString& id, uint number, uint startedSecondsAgo)
{
    logindControl(QStringLiteral("AddSession"),
        { id, kFirstUid + number, QStringLiteral("vbench%1").arg(number), QStringLiteral("user"),
            QStringLiteral("x11"), startedSecondsAgo });
}

// The session's start on the monotonic clock, in ms, as the test logind says.
qint64 startMs(const QString& id)
{
    QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
        QStringLiteral("/org/freedesktop/login1/session/") + id,
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    m.setArguments(
        { QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("TimestampMonotonic") });
    const QDBusMessage reply = QDBusConnection::systemBus().call(m, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        die(QStringLiteral("no start of session %1: %2").arg(id, reply.errorMessage()));
    return qint64(reply.arguments().first().value<QDBusVariant>().variant().toULongLong() / 1000);
}

// The agent's next state reports, made before the fork: SIGUSR1 sends them
// in turn (becomes active, becomes idle), as an agent does on a change.
int g_agentSocket = -1;
QByteArray g_reports[2];
volatile sig_atomic_t g_reportsSent = 0;

void sendNextReport(int)
{
    const QByteArray& frame = g_reports[g_reportsSent % 2];
    g_reportsSent = g_reportsSent + 1;
    if (g_agentSocket >= 0)
        (void)::send(g_agentSocket, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
}

QByteArray stateFrame(StateReport::State state, std::optional<qint64> idle = std::nullopt)
{
    return encodeFrame(REQ_STATE, StateReport { state, idle, std::nullopt }.encode());
}

// A light agent: as the account's uid, connects, says HELLO, logs in and
// reports its user's state, then reads (and drops) whatever comes until the
// service closes or the bench kills it, sending its next report at each
// SIGUSR1. Runs in a forked child: system calls only.
[[noreturn]] void agentProcess(const sockaddr_un& address, uid_t uid, const QByteArray& opening, int go)
{
    // Not SA_RESTART: the read below sees the signal and goes on.
    struct sigaction action = {};
    action.sa_handler = sendNextReport;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, nullptr);
    char byte = 0;
    if (::read(go, &byte, 1) != 1)
        _exit(2);
    ::close(go);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUsersGid, kUsersGid, kUsersGid) != 0
        || ::setresuid(uid, uid, uid) != 0)
        _exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        _exit(4);
    if (::send(fd, opening.constData(), size_t(opening.size()), MSG_NOSIGNAL) != opening.size())
        _exit(5);
    g_agentSocket = fd;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0 && !(n < 0 && errno == EINTR))
            break;
    }
    _exit(0);
}

// A new session of another user (root, not in the test logind): connect,
// HELLO, REQ_INFORMATION answered; the milliseconds it took.
double newSessionMs(const sockaddr_un& address)
{
    using Clock = std::chrono::steady_clock;
    static const QByteArray hello = encodeFrame(REQ_HELLO, QByteArray(1, char(kIpcProtocolVersion)));
    static const QByteArray information = encodeFrame(REQ_INFORMATION);
    const Clock::time_point start = Clock::now();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FrameReader reader;
    timeval bound { 5, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::send(fd, hello.constData(), size_t(hello.size()), MSG_NOSIGNAL) != hello.size()
        || !waitForFrame(fd, reader, MSG_HELLO)
        || ::send(fd, information.constData(), size_t(information.size()), MSG_NOSIGNAL) != information.size()
        || !waitForFrame(fd, reader, MSG_INFORMATION))
        die(QStringLiteral("a new session was not answered"));
    ::close(fd);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Notes when each session leaves the test logind.
class RemovalWatch : public QObject
{
    Q_OBJECT
public:
    QHash<QString, qint64> removedMs;

public Q_SLOTS:
    void onRemoved(const QString& id, const QDBusObjectPath&)
    {
        if (!removedMs.contains(id))
            removedMs.insert(id, monotonicMs());
    }
};

// How often each first word occurs among the lines.
QHash<QByteArray, int> kinds(const QList<QByteArray>& lines)
{
    QHash<QByteArray, int> counts;
    for (const QByteArray& line : lines)
        if (!line.isEmpty())
            ++counts[line.split(' ').first()];
    return counts;
}

int total(const QHash<QByteArray, int>& counts)
{
    return std::accumulate(counts.cbegin(), counts.cend(), 0);
}

// ": ListSessions 2, ..." (empty when none).
QByteArray kindsText(const QHash<QByteArray, int>& counts)
{
    QByteArray text;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        text += (text.isEmpty() ? ": " : ", ") + it.key() + ' ' + QByteArray::number(it.value());
    return text;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
    const int due = argc > 3 ? std::max(0, std::atoi(argv[3])) : 100;
    if (::geteuid() != 0)
        die(QStringLiteral("run as root (the agents run as the bench's uids)"));
    if (qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"))
        die(QStringLiteral("needs a private system bus: run it inside scripts/test-desktop.sh"));
    if (count + due > 10000)
        die(QStringLiteral("at most 10,000 sessions"));
    if (timespec up = {}; ::clock_gettime(CLOCK_MONOTONIC, &up) == 0 && up.tv_sec < kDueMaximum + kGrace)
        die(QStringLiteral("the machine must be up for %1 s (sessions that started before)")
                .arg(kDueMaximum + kGrace));
    rlimit files = {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    QTemporaryDir work;
    const QString calls = work.filePath(QStringLiteral("calls"));
    const QString lookups = work.filePath(QStringLiteral("lookups"));
    QProcess logind;
    logind.start(
        QStringLiteral(VELMORA_TESTS_DIR "/fake_logind"), { calls, QStringLiteral("--no-default-sessions") });
    if (!logind.waitForReadyRead(10000) || !logind.readLine().startsWith("ready"))
        die(QStringLiteral("the test logind did not start"));

    // Only the service sees the bench's directory.
    qputenv("LD_PRELOAD", VELMORA_NSS_DIRECTORY);
    qputenv("VBENCH_NSS_LOG", QFile::encodeName(lookups));
    // An idle limit and a locked limit too, so that the idle and the locked
    // sessions below are the backstop's and the inhibitors of some of the
    // idle ones hold their idle end off.
    QByteArray policies = "[group:users]\nSESSION_MAX_TIME = " + QByteArray::number(kMaximum)
        + "\nSESSION_MAX_IDLE = " + QByteArray::number(kIdleLimit)
        + "\nSESSION_MAX_LOCKED = " + QByteArray::number(kMaximum) + "\n";
    for (int i = 0; i < due; ++i)
        policies += "[user:vbench" + QByteArray::number(count + i)
            + "]\nSESSION_MAX_TIME = " + QByteArray::number(kDueMaximum) + "\n";
    BenchService service({ QStringLiteral("--max-sessions=%1").arg(2 * (count + due) + 64) }, policies);
    qunsetenv("LD_PRELOAD");
    if (!service.error().isEmpty())
        die(service.error());
    const qint64 pid = service.pid();
    QThread::msleep(1000);
    const qint64 rssBefore = procKiB(pid, "status", "VmRSS");
    const qint64 pssBefore = procKiB(pid, "smaps_rollup", "Pss");

    // The sessions, then one agent in each.
    QElapsedTimer setup;
    setup.start();
    for (int i = 0; i < count; ++i)
        addSession(QStringLiteral("b%1").arg(i), uint(i), 0);
    const sockaddr_un address = unixAddress(service.ipcPath());
    std::vector<pid_t> agents;
    g_reports[0] = stateFrame(StateReport::State::Active);
    g_reports[1] = stateFrame(StateReport::State::Idle, 61);
    for (int i = 0; i < count; ++i) {
        // The report an agent sends once it has read its user's state.
        const QByteArray report = i % kIdleEvery == 0 ? stateFrame(StateReport::State::Idle, 600)
            : i % kLockedEvery == 5                   ? stateFrame(StateReport::State::Locked, 300)
                                                      : stateFrame(StateReport::State::Active);
        const QByteArray opening = encodeFrame(REQ_HELLO, QByteArray(1, char(kIpcProtocolVersion)))
            + encodeFrame(REQ_LOGIN, QStringLiteral("vbench%1").arg(i).toUtf8()) + report;
        int go[2];
        if (::pipe2(go, O_CLOEXEC) != 0)
            die(QStringLiteral("no pipe"));
        const pid_t child = ::fork();
        if (child < 0)
            die(QStringLiteral("fork failed"));
        if (child == 0) {
            ::close(go[1]);
            agentProcess(address, kFirstUid + uint(i), opening, go[0]);
        }
        ::close(go[0]);
        agents.push_back(child);
        // Bound before it connects: the service asks logind for its session at once.
        logindControl(QStringLiteral("BindPid"), { uint(child), QStringLiteral("b%1").arg(i) });
        if (::write(go[1], "g", 1) != 1)
            die(QStringLiteral("an agent did not start"));
        ::close(go[1]);
    }
    // Each agent's session found: one line per uid in the service's log.
    const auto mapped = [&] { return int(readFile(service.logPath()).count(" belongs to logind session ")); };
    for (int i = 0; i < 600 && mapped() < count; ++i)
        QThread::msleep(100);
    if (mapped() != count)
        die(QStringLiteral("%1 of %2 agents found their session").arg(mapped()).arg(count));
    int idleSessions = 0;
    int inhibitors = 0;
    int lockedSessions = 0;
    for (int i = 0; i < count; ++i) {
        if (i % kLockedEvery == 5) {
            logindControl(QStringLiteral("SetLocked"), { QStringLiteral("b%1").arg(i), true });
            ++lockedSessions;
        }
        if (i % kIdleEvery == 0) {
            logindControl(QStringLiteral("SetIdle"), { QStringLiteral("b%1").arg(i), true, 0u });
            ++idleSessions;
        }
        if (i % kInhibitEvery == 0) {
            logindControl(QStringLiteral("AddInhibitor"),
                { QStringLiteral("idle"), QStringLiteral("bench call %1").arg(i), QStringLiteral("a call"),
                    QStringLiteral("block"), kFirstUid + uint(i), 1u });
            ++inhibitors;
        }
    }
    const double setupSeconds = double(setup.elapsed()) / 1000;
    const int lookupsAtSetup = lineCount(lookups);
    QThread::msleep(3000);
    const qint64 rssAfter = procKiB(pid, "status", "VmRSS");
    const qint64 pssAfter = procKiB(pid, "smaps_rollup", "Pss");

    // At rest.
    const QString loadBefore = loadAverage();
    const qint64 ticksBefore = cpuTicks(pid);
    const qint64 nsBefore = cpuNs(pid);
    const int callsBefore = lineCount(calls);
    const int lookupsBefore = lineCount(lookups);
    QElapsedTimer rest;
    rest.start();
    QThread::sleep(ulong(seconds));
    const double restSeconds = double(rest.elapsed()) / 1000;
    const qint64 ticks = cpuTicks(pid) - ticksBefore;
    const qint64 ns = cpuNs(pid) - nsBefore;
    const QList<QByteArray> restCalls = readFile(calls).split('\n').mid(callsBefore);
    const QList<QByteArray> lookupLines = readFile(lookups).split('\n');
    const int lookupsAtRest = std::max(0, int(lookupLines.size()) - 1 - lookupsBefore);
    const QString loadAfter = loadAverage();

    // New sessions of another user, alone, then beside the agents' storms of
    // state reports: each storm's first sample starts right after the last
    // signal, behind all of them.
    std::vector<double> alone;
    const qint64 aloneNsBefore = cpuNs(pid);
    for (int i = 0; i < kStormMs / kSampleMs; ++i) {
        alone.push_back(newSessionMs(address));
        QThread::msleep(kSampleMs);
    }
    const double aloneCpuMs = double(cpuNs(pid) - aloneNsBefore) / 1e6;
    const qint64 stormNsBefore = cpuNs(pid);
    const int callsBeforeStorms = lineCount(calls);
    std::vector<double> beside;
    std::vector<double> firstAfter;
    double signalMs = 0;
    for (int storm = 0; storm < kStorms; ++storm) {
        QElapsedTimer round;
        round.start();
        for (const pid_t agent : agents)
            ::kill(agent, SIGUSR1);
        signalMs = std::max(signalMs, double(round.nsecsElapsed()) / 1e6);
        firstAfter.push_back(newSessionMs(address));
        beside.push_back(firstAfter.back());
        while (round.elapsed() + kSampleMs < kStormMs) {
            QThread::msleep(kSampleMs);
            beside.push_back(newSessionMs(address));
        }
        QThread::msleep(ulong(std::max<qint64>(0, kStormMs - round.elapsed())));
    }
    const double stormCpuMs = double(cpuNs(pid) - stormNsBefore) / 1e6;
    const QHash<QByteArray, int> calledInStorms = kinds(readFile(calls).split('\n').mid(callsBeforeStorms));

    // Due at once: ended by the backstop at start + maximum + grace.
    RemovalWatch watch;
    QDBusConnection::systemBus().connect(QStringLiteral("org.freedesktop.login1"),
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
        QStringLiteral("SessionRemoved"), &watch, SLOT(onRemoved(QString, QDBusObjectPath)));
    const int callsBeforeDue = lineCount(calls);
    QHash<QString, qint64> endMs;
    for (int i = 0; i < due; ++i)
        addSession(QStringLiteral("d%1").arg(i), uint(count + i), uint(kDueMaximum + kGrace - 10));
    for (int i = 0; i < due; ++i) {
        const QString id = QStringLiteral("d%1").arg(i);
        endMs.insert(id, startMs(id) + (kDueMaximum + kGrace) * 1000);
    }
    QElapsedTimer waiting;
    waiting.start();
    const auto allGone = [&] {
        for (auto it = endMs.cbegin(); it != endMs.cend(); ++it)
            if (!watch.removedMs.contains(it.key()))
                return false;
        return true;
    };
    while (!allGone() && waiting.elapsed() < 40000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    QThread::msleep(2000); // a second ending would show by now
    QCoreApplication::processEvents();
    std::vector<double> delays;
    qint64 firstEnd = -1;
    qint64 lastEnd = -1;
    for (auto it = endMs.cbegin(); it != endMs.cend(); ++it) {
        firstEnd = firstEnd < 0 ? *it : std::min(firstEnd, *it);
        lastEnd = std::max(lastEnd, *it);
        if (watch.removedMs.contains(it.key()))
            delays.push_back(double(watch.removedMs.value(it.key()) - *it));
    }
    const QList<QByteArray> dueCalls = readFile(calls).split('\n').mid(callsBeforeDue);
    int terminations = 0;
    for (const QByteArray& line : dueCalls)
        terminations += line.startsWith("TerminateSession ") ? 1 : 0;
    int othersEnded = 0;
    for (auto it = watch.removedMs.cbegin(); it != watch.removedMs.cend(); ++it)
        othersEnded += endMs.contains(it.key()) ? 0 : 1;

    for (const pid_t agent : agents)
        ::kill(agent, SIGKILL);
    for (const pid_t agent : agents)
        ::waitpid(agent, nullptr, 0);
    const int exitStatus = service.stop();
    logind.terminate();
    logind.waitForFinished(5000);

    std::printf("sessions: %d governed logind sessions of %d users, one agent connected in each from its "
                "uid (set up in %.1f s, %d account/group lookups meanwhile)\n",
        count, count, setupSeconds, lookupsAtSetup);
    std::printf(
        "load average: %s before the rest, %s after\n", qPrintable(loadBefore), qPrintable(loadAfter));
    const double cpuPercent = 100.0 * double(ns) / 1e9 / restSeconds;
    std::printf("service CPU at rest over %.1f s: %.1f ms scheduled (%lld ticks of utime+stime = %.0f ms): "
                "%.4f %% of a core (goal: < 0.5 %%) %s\n",
        restSeconds, double(ns) / 1e6, ticks, 1000.0 * double(ticks) / double(::sysconf(_SC_CLK_TCK)),
        cpuPercent, cpuPercent < 0.5 ? "MET" : "MISSED");
    const QHash<QByteArray, int> calledAtRest = kinds(restCalls);
    const int restCallCount = total(calledAtRest);
    // logind's lists are read again every 30 s (a missed signal is caught
    // then): the sessions' and the inhibitors', one call each, and the
    // machine's scheduled shutdown (a property of the manager, which logind
    // does not signal). No session's property is read.
    const int relists = int(restSeconds / 30) + 1;
    const int shutdownReads = int(std::count(restCalls.cbegin(), restCalls.cend(),
        QByteArrayLiteral("Get /org/freedesktop/login1 ScheduledShutdown")));
    const bool onlyRelists
        = calledAtRest.value("ListSessions") + calledAtRest.value("ListInhibitors") + shutdownReads
            == restCallCount
        && calledAtRest.value("ListSessions") <= relists && calledAtRest.value("ListInhibitors") <= relists
        && shutdownReads <= relists;
    std::printf("at rest: %d sessions idle, %d of them with an idle inhibitor of their user (held); %d "
                "locked (LockedHint) under a locked limit\n",
        idleSessions, inhibitors, lockedSessions);
    std::printf("logind calls at rest: %d in %.1f s (%.3f/s)%s (goal: none but the re-list every 30 s) %s\n",
        restCallCount, restSeconds, double(restCallCount) / restSeconds, kindsText(calledAtRest).constData(),
        onlyRelists ? "MET" : "MISSED");
    const QHash<QByteArray, int> lookedUpAtRest = kinds(lookupLines.mid(lookupsBefore));
    // A user's groups are looked up again once 5 minutes old: one getgrouplist per user per 5 minutes.
    const int periods = int(restSeconds / 300) + 1;
    const bool onlyGroupLifetime = lookedUpAtRest.value("getgrouplist") <= count * periods;
    std::printf(
        "account/group lookups at rest: %d in %.1f s (%.3f/s)%s (goal: 0/s, beside one group lookup per "
        "user per 5 minutes) %s\n",
        lookupsAtRest, restSeconds, double(lookupsAtRest) / restSeconds,
        kindsText(lookedUpAtRest).constData(), onlyGroupLifetime ? "MET" : "MISSED");
    const double rssPer = double(rssAfter - rssBefore) / count;
    const double pssPer = double(pssAfter - pssBefore) / count;
    std::printf("service memory: VmRSS %lld KiB with no session, %lld KiB with the sessions and agents: "
                "%.1f KiB per session (goal: < 16 KiB) %s\n",
        rssBefore, rssAfter, rssPer, rssPer < 16 ? "MET" : "MISSED");
    std::printf("service memory: Pss %lld KiB with no session, %lld KiB with them: %.1f KiB per session\n",
        pssBefore, pssAfter, pssPer);
    std::sort(delays.begin(), delays.end());
    const long within = std::count_if(delays.begin(), delays.end(), [](double d) { return d <= 1000; });
    std::printf("%d sessions due together (their ends within %lld ms): %zu ended, %d TerminateSession calls, "
                "%d other sessions ended; end -> SessionRemoved min %.0f ms, median %.0f ms, max %.0f ms; "
                "%ld within 1 s (goal: all) %s\n",
        due, lastEnd - firstEnd, delays.size(), terminations, othersEnded,
        delays.empty() ? -1 : delays.front(), median(delays), delays.empty() ? -1 : delays.back(), within,
        (within == due && terminations == due && othersEnded == 0) ? "MET" : "MISSED");
    std::printf("new session of another user (connect, HELLO, REQ_INFORMATION answered) alone: p50 %.2f ms, "
                "p99 %.2f ms, max %.2f ms (%zu samples)\n",
        percentile(alone, 0.5), percentile(alone, 0.99), percentile(alone, 1.0), alone.size());
    const double p99 = percentile(beside, 0.99);
    std::printf(
        "beside %d storms of %d agents' state reports at once (signalled within %.1f ms): p50 %.2f ms, "
        "p99 %.2f ms, max %.2f ms (%zu samples; the first after each storm: median %.2f ms, max "
        "%.2f ms) (goal: p99 < 50 ms) %s\n",
        kStorms, count, signalMs, percentile(beside, 0.5), p99, percentile(beside, 1.0), beside.size(),
        percentile(firstAfter, 0.5), percentile(firstAfter, 1.0), p99 < 50 ? "MET" : "MISSED");
    // The new sessions cost the service the same with or without the storms
    // (the connection's logind lookup, the deadlines re-armed at its coming
    // and going): what is left over is the reports'.
    const double perSampleMs = alone.empty() ? 0 : aloneCpuMs / double(alone.size());
    const double reportsMs = stormCpuMs - perSampleMs * double(beside.size());
    std::printf("service CPU: %.2f ms a new session alone; over the storms %.1f ms, of which %.1f ms the new "
                "sessions' and %.1f ms the reports' (%.1f us a report); logind calls meanwhile %d%s\n",
        perSampleMs, stormCpuMs, perSampleMs * double(beside.size()), reportsMs,
        1000.0 * reportsMs / double(kStorms * count), total(calledInStorms),
        kindsText(calledInStorms).constData());
    std::printf("service exit status after SIGTERM: %d\n", exitStatus);
    return 0;
}

#include "bench_service_steady.moc"
