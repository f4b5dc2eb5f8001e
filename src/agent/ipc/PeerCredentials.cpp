#include "ipc/PeerCredentials.h"

#include <cerrno>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace agent {

std::optional<PeerCredentials> peerCredentials(int fd)
{
    struct ucred cred = {};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
        return std::nullopt;
    // A socket that was never connected reports uid -1.
    if (cred.uid == uid_t(-1))
        return std::nullopt;
    return PeerCredentials { cred.pid, cred.uid, cred.gid };
}

bool serviceAcceptable(uid_t serviceUid, uid_t ownUid)
{
    return serviceUid == 0 || serviceUid == ownUid;
}

QString accountName(uid_t uid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size < 1024)
        size = 1024;
    std::vector<char> buffer(size_t(size), 0);
    struct passwd pw = {};
    struct passwd* result = nullptr;
    while (
        ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &result) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!result || !result->pw_name)
        return {};
    return QString::fromLocal8Bit(result->pw_name);
}

bool mayAnnounceUser(uid_t peerUid, const QString& userName)
{
    if (peerUid == 0)
        return true;
    const QString own = accountName(peerUid);
    return !own.isEmpty() && own == userName;
}

} // namespace agent
