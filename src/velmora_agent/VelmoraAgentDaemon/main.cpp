// VelmoraAgentDaemon: runs the platform's agent service until it returns.
// The launcher adds nothing of its own: no options (the process's arguments
// are left to the service), no log lines; errors go to standard error with
// status 1.
#include "config/Config.h"

// The platform is chosen when the program is built: only the component of the
// build's platform is compiled into the library.
#ifdef _WIN32
#include "windows/VelmoraAgentService.h"
namespace platform = agent::windows_platform;
#else
#include "service/VelmoraAgentService.h"
namespace platform = agent::linux_platform;
#endif

#include <cstdio>
#include <exception>

int main(int, char**)
{
    agent::loadConfigOrExit();
    try {
        // Its result is not ours to judge: a return means an orderly end.
        platform::VelmoraAgentService::main();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "VelmoraAgentDaemon: %s\n", e.what());
        return 1;
    } catch (...) {
        std::fprintf(stderr, "VelmoraAgentDaemon: unknown error\n");
        return 1;
    }
    return 0;
}
