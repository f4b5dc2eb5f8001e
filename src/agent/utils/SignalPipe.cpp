/*
 * Carries Unix signals from the handler into the Qt event loop over a socket pair. onSignal writes
 * the signal number as one byte to g_pipe[0]; the notifier on g_pipe[1] runs readSignals, which
 * emits received, so slots run as ordinary code and not inside a handler. The pair is
 * process-wide, so one SignalPipe can exist at a time.
 */
#include "utils/SignalPipe.h"

#include "utils/Errors.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace agent {

namespace {

    int g_pipe[2] = { -1, -1 };

    extern "C" void onSignal(int signalNumber)
    {
        // Async-signal-safe only: one write, errno preserved. Non-blocking:
        // when bytes are already pending, the signal is on its way anyway.
        const int saved = errno;
        const char byte = char(signalNumber);
        [[maybe_unused]] const ssize_t n = ::write(g_pipe[0], &byte, 1);
        errno = saved;
    }

} // namespace

SignalPipe::SignalPipe(std::initializer_list<int> signalNumbers, QObject* parent)
    : QObject(parent)
    , m_signals(signalNumbers)
{
    if (g_pipe[0] >= 0)
        throw AgentError(QStringLiteral("the signal pipe is already set up"));
    // The pair exists before any handler that writes into it.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0)
        throw AgentError(QStringLiteral("cannot create the signal pipe: %1").arg(errnoText(errno)));
    m_notifier = new QSocketNotifier(g_pipe[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalPipe::readSignals);

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // System calls that support it resume after the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : signalNumbers) {
        if (::sigaction(signalNumber, &action, nullptr) != 0) {
            const QString error = errnoText(errno);
            release(); // no destructor runs for a throwing constructor
            throw AgentError(
                QStringLiteral("cannot install the handler of signal %1: %2").arg(signalNumber).arg(error));
        }
    }
}

SignalPipe::~SignalPipe()
{
    release();
}

void SignalPipe::release()
{
    // Default handling comes back first, so that no handler writes to a descriptor closed below;
    // earlier dispositions are not restored.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : qAsConst(m_signals))
        ::sigaction(signalNumber, &action, nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    for (int& fd : g_pipe) {
        if (fd >= 0)
            ::close(fd);
        // The -1 lets the constructor accept a new SignalPipe later.
        fd = -1;
    }
}

void SignalPipe::readSignals()
{
    char byte = 0;
    // Empties the socket, so several pending bytes give one emit each; the non-blocking read ends
    // the loop when nothing is left.
    while (::read(g_pipe[1], &byte, 1) == 1)
        Q_EMIT received(int(byte));
}

} // namespace agent
