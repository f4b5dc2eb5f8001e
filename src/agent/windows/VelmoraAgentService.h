#pragma once

namespace agent {
namespace windows_platform {

    // The agent service of Windows (Windows builds only).
    class VelmoraAgentService
    {
    public:
        static int main();
    };

} // namespace windows_platform
} // namespace agent
