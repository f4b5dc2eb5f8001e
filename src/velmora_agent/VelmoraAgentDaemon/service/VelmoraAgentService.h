#pragma once

#include "ServiceNotifier.h"

namespace agent::linux_platform {

// The agent service of Linux: serves the sessions' IPC socket and the admin's
// control socket in the foreground until SIGTERM or SIGINT.
class VelmoraAgentService
{
public:
    // Runs the service, reporting to notifier; returns the exit status (0
    // after an orderly stop).
    // Throws AgentError when it cannot start: socket folder, lock (another
    // service running), sockets, signal handlers.
    static int main(const ServiceNotifier& notifier = ServiceNotifier());
};

} // namespace agent::linux_platform
