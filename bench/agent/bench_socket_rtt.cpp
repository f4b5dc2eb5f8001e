// The floor of the message latency: a raw Unix stream-socket round trip
// between two processes, one byte each way, on a connected socket pair.
//   bench_socket_rtt [COUNT]     prints "rtt <i> <ms>" for each round trip
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

double nowMs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 1;
    const pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        close(fds[0]);
        char byte = 0;
        while (read(fds[1], &byte, 1) == 1) {
            if (write(fds[1], &byte, 1) != 1)
                break;
        }
        _exit(0);
    }
    close(fds[1]);
    char byte = 'x';
    // A few untimed trips first: both processes are scheduled and warm.
    for (int i = -50; i < count; ++i) {
        const double t0 = nowMs();
        if (write(fds[0], &byte, 1) != 1 || read(fds[0], &byte, 1) != 1)
            return 1;
        if (i >= 0)
            std::printf("rtt %d %.4f\n", i, nowMs() - t0);
    }
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return 0;
}
