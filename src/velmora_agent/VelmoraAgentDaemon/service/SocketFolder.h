#pragma once

#include <QString>

namespace agent::linux_platform {

// The folder of the service's sockets and the lock that makes this process
// its only owner. Only the holder of the lock may replace a socket file left
// there by a service that was killed; a second service fails to take it.
class SocketFolder
{
public:
    // Creates the folder when missing (mode 0755), checks that it is a real
    // folder owned by this user and writable by no one else, and takes the
    // lock. Throws AgentError, naming the folder, when any of that fails or
    // another service holds the lock.
    explicit SocketFolder(const QString& path);
    ~SocketFolder();
    SocketFolder(const SocketFolder&) = delete;
    SocketFolder& operator=(const SocketFolder&) = delete;

    QString path() const { return m_path; }
    QString lockPath() const;

private:
    void prepareFolder();
    void takeLock();

    QString m_path;
    int m_lockFd = -1;
};

} // namespace agent::linux_platform
