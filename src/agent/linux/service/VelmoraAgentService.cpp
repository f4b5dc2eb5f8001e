/*
 * Entry point of the Linux agent service: main() throws AgentError and returns no status.
 */
#include "linux/service/VelmoraAgentService.h"

#include "utils/Errors.h"

namespace agent {
namespace linux_platform {

int VelmoraAgentService::main()
{
    throw AgentError(QStringLiteral("the agent service is not implemented yet"));
}

} // namespace linux_platform
} // namespace agent
