#pragma once

#include "service/ServiceNotifier.h"
#include "service/ServiceOptions.h"

namespace agent::linux_platform {

// The agent service of Linux: serves the sessions' IPC socket and the admin's
// control socket in the foreground until SIGTERM or SIGINT.
class VelmoraAgentService
{
public:
    // Reads the process's own arguments (ServiceOptions): --help and
    // --version print and return 0; otherwise runs the service, reporting to
    // systemd when it runs under it, and returns the exit status (0 after an
    // orderly stop).
    // Throws AgentError when it cannot start: socket folder, lock (another
    // service running), sockets, signal handlers.
    static int main();

private:
    static int run(const ServiceOptions& options, const ServiceNotifier& supervisor);
};

} // namespace agent::linux_platform
