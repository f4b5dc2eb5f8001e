#pragma once

namespace agent {
namespace linux_platform {

// The agent service of Linux: serves the sessions' IPC socket and the admin's
// control socket in the foreground until SIGTERM or SIGINT.
class VelmoraAgentService
{
public:
    // Runs the service; returns the exit status. Throws on a failure to start.
    static int main();
};

} // namespace linux_platform
} // namespace agent
