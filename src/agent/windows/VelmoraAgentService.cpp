/*
 * Throws AgentError at once, which the launcher's main turns into exit status 1.
 */
#include "windows/VelmoraAgentService.h"

#include "utils/Errors.h"

namespace agent {
namespace windows_platform {

    int VelmoraAgentService::main()
    {
        throw AgentError(QStringLiteral("the Windows agent service is not part of this build"));
    }

} // namespace windows_platform
} // namespace agent
