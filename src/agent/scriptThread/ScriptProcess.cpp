#include "scriptThread/ScriptProcess.h"

#include "log/Logger.h"
#include "utils/Errors.h"

#include <QString>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace agent {
namespace {

    constexpr int kMaxLoggedLines = 500;
    constexpr qsizetype kMaxLoggedBytes = 64 * 1024;
    constexpr qsizetype kMaxLineBytes = 4096;
    // How long output is still read after the script itself has ended: a
    // program it left in the background may keep the pipe open for good.
    constexpr int kDrainAfterExitMs = 5000;

    // The script's output as debug lines: one log line per output line, each
    // escaped and cut so output cannot forge log lines, and a cap after which
    // the rest is read and dropped.
    class OutputLog
    {
    public:
        void feed(const char* data, qsizetype size)
        {
            if (m_capped || !logger.enabled(LogLevel::Debug))
                return;
            m_partial.append(data, int(size));
            int start = 0;
            for (int nl = m_partial.indexOf('\n'); nl >= 0 && !m_capped;
                 nl = m_partial.indexOf('\n', start)) {
                line(m_partial.mid(start, nl - start));
                start = nl + 1;
            }
            m_partial.remove(0, start);
            while (m_partial.size() >= kMaxLineBytes && !m_capped) {
                line(m_partial.left(kMaxLineBytes));
                m_partial.remove(0, kMaxLineBytes);
            }
        }

        void finish()
        {
            if (!m_partial.isEmpty() && !m_capped)
                line(m_partial);
            m_partial.clear();
        }

    private:
        void line(QByteArray bytes)
        {
            if (m_lines >= kMaxLoggedLines || m_bytes >= kMaxLoggedBytes) {
                logger.debug(QStringLiteral("Script output truncated"));
                m_capped = true;
                m_partial.clear();
                return;
            }
            ++m_lines;
            m_bytes += bytes.size();
            if (bytes.endsWith('\r'))
                bytes.chop(1);
            logger.debug(QStringLiteral("Script output: {}"), untrusted(bytes));
        }

        QByteArray m_partial;
        int m_lines = 0;
        qsizetype m_bytes = 0;
        bool m_capped = false;
    };

    // Keeps both pipe ends clear of 0..2, which the child's redirections reuse
    // (the agent may run with its standard descriptors closed).
    bool moveAboveStdio(int& fd)
    {
        if (fd > 2)
            return true;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        fd = moved;
        return fd >= 0;
    }

    void logStatus(int status)
    {
        if (WIFEXITED(status)) {
            if (WEXITSTATUS(status) == 0)
                logger.info(QStringLiteral("Script finished with exit status 0"));
            else
                logger.warn(QStringLiteral("Script failed with exit status {}"), WEXITSTATUS(status));
        } else if (WIFSIGNALED(status)) {
            logger.warn(QStringLiteral("Script killed by signal {}"), WTERMSIG(status));
        }
    }

    // Returns true once the child is reaped (or cannot be waited for any more).
    bool reap(pid_t pid, bool block)
    {
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
            if (r == pid) {
                logStatus(status);
                return true;
            }
            if (r == 0)
                return false;
            if (errno == EINTR)
                continue;
            // ECHILD: someone reaped it for us (SIGCHLD ignored); nothing left to wait for.
            logger.warn(QStringLiteral("Script ended, exit status unknown: {}"), errnoText(errno));
            return true;
        }
    }

    pid_t spawn(const QList<QByteArray>& command, const QList<QByteArray>& environment,
        const QByteArray& workDir, int outFd, int* error)
    {
        std::vector<char*> argv;
        for (const QByteArray& a : command)
            argv.push_back(const_cast<char*>(a.constData()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const QByteArray& e : environment)
            envp.push_back(const_cast<char*>(e.constData()));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, workDir.constData());
        // Nothing of the agent's (its service link, its log file) leaks into the script.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);

        // Signal dispositions and mask as for a fresh session program, not as the
        // agent has them.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attr, &all);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

        pid_t pid = -1;
        *error = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        return *error == 0 ? pid : -1;
    }

} // namespace

void runScript(const QList<QByteArray>& command, const QList<QByteArray>& environment,
    const QByteArray& workDir, const std::function<void()>& onExit)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0 || !moveAboveStdio(fds[0]) || !moveAboveStdio(fds[1])) {
        logger.warn(QStringLiteral("Script could not be started: {}"), errnoText(errno));
        onExit();
        return;
    }
    int error = 0;
    const pid_t pid = spawn(command, environment, workDir, fds[1], &error);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        logger.warn(QStringLiteral("Script could not be started: {}"), errnoText(error));
        onExit();
        return;
    }
    logger.debug(QStringLiteral("Script started, pid {}"), pid);

    int outFd = fds[0];
    ::fcntl(outFd, F_SETFL, ::fcntl(outFd, F_GETFL) | O_NONBLOCK);
    // A descriptor that becomes readable when the script ends, so its end is
    // seen even while programs it started keep the output pipe open. Without
    // one (old kernels) the end is polled.
    const int pidFd = int(::syscall(SYS_pidfd_open, pid, 0));

    OutputLog output;
    // Reads what the pipe holds now; false once it is closed or broken.
    const auto drain = [&]() {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(outFd, buf, sizeof buf);
            if (n > 0) {
                output.feed(buf, n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return n < 0 && errno == EAGAIN;
        }
    };

    bool reaped = false;
    std::chrono::steady_clock::time_point drainEnd;
    while (!reaped || outFd >= 0) {
        if (outFd < 0) {
            reaped = reap(pid, true);
            onExit();
            break;
        }
        pollfd pfd[2] = { { outFd, POLLIN, 0 }, { pidFd, POLLIN, 0 } };
        const nfds_t count = (!reaped && pidFd >= 0) ? 2 : 1;
        int timeout = (!reaped && pidFd < 0) ? 200 : -1;
        if (reaped) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                drainEnd - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                logger.debug(
                    QStringLiteral("Script output no longer read: programs it left running still hold it"));
                ::close(outFd);
                outFd = -1;
                break;
            }
            timeout = int(left);
        }
        if (::poll(pfd, count, timeout) < 0 && errno != EINTR) {
            logger.warn(QStringLiteral("Script output could not be read: {}"), errnoText(errno));
            ::close(outFd);
            outFd = -1;
            continue;
        }
        if (pfd[0].revents != 0 && !drain()) {
            ::close(outFd);
            outFd = -1;
        }
        if (!reaped && (count == 1 || pfd[1].revents != 0)) {
            if (outFd >= 0 && !drain()) {
                ::close(outFd);
                outFd = -1;
            }
            output.finish();
            reaped = reap(pid, false);
            if (reaped) {
                drainEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainAfterExitMs);
                onExit();
            }
        }
    }
    output.finish();
    if (pidFd >= 0)
        ::close(pidFd);
}

} // namespace agent
