#include "SigTermHandler.h"

#include "Globals.h"
#include "VelmoraSystemTray.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Both ends stay open until the process ends: a SIGTERM after the event loop
// has returned still finds a writable pipe and simply has no effect.
int g_pipe[2] = { -1, -1 };

extern "C" void onSigTerm(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    // Non-blocking: when bytes are already pending the quit is under way anyway.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[0], &byte, 1);
    errno = savedErrno;
}

} // namespace

void sigTerm(int, void*)
{
    if (trayIcon)
        trayIcon->quit();
}

bool installSigTermHandler(QString* error)
{
    auto fail = [error](const char* what) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(
                QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    };

    if (g_pipe[0] < 0) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) == -1)
            return fail("socketpair");
        auto* notifier = new QSocketNotifier(g_pipe[1], QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
            char buf[64];
            while (::read(g_pipe[1], buf, sizeof buf) > 0) { }
            sigTerm(SIGTERM, nullptr);
        });
    }

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSigTerm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) == -1)
        return fail("sigaction");
    return true;
}
