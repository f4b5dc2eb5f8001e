#pragma once

// Where the service's sockets are, for the service and its clients.
#include <QString>

namespace agent {

// The number that names the service's IPC endpoint (configuration IPC_PORT).
int IPC_PORT();

// <IPC_SOCKET_DIR>/ipc-<port>.sock: where the service listens for sessions.
QString ipcSocketPath(int port);

// <IPC_SOCKET_DIR>/control.sock: the admin's control socket (root only).
QString controlSocketPath();

} // namespace agent
