/*
 * Builds the service's socket paths from config() on each call; port 7000 gives a file named
 * "ipc-7000.sock".
 */
#include "service/SocketPaths.h"

#include "config/Config.h"

namespace agent {

int IPC_PORT()
{
    return config().IPC_PORT;
}

QString ipcSocketPath(int port)
{
    return config().IPC_SOCKET_DIR + QStringLiteral("/ipc-%1.sock").arg(port);
}

QString controlSocketPath()
{
    return config().IPC_SOCKET_DIR + QStringLiteral("/control.sock");
}

} // namespace agent
