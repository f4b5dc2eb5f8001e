/*
 * Asks the kernel who is at the other end of a Unix socket, and decides by uid which service a
 * client accepts and which account a peer may announce.
 */
#include "ipc/PeerCredentials.h"

#include "log/Logger.h"
#include "utils/Accounts.h"

#include <cerrno>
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

std::optional<QList<gid_t>> peerSupplementaryGroups(int fd)
{
    // Starts with room for 64 groups. On ERANGE the kernel writes the needed byte count to size,
    // so with 4-byte ids a peer in 100 groups reports 400 and the next attempt has room for 101.
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t size = socklen_t(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            QList<gid_t> result;
            for (size_t i = 0; i < size / sizeof(gid_t); ++i)
                result.append(groups[i]);
            return result;
        }
        if (errno != ERANGE)
            return std::nullopt;
        groups.resize(size / sizeof(gid_t) + 1);
    }
    return std::nullopt;
}

bool serviceAcceptable(uid_t serviceUid, uid_t ownUid)
{
    return serviceUid == 0 || serviceUid == ownUid;
}

QString accountName(uid_t uid)
{
    QString error;
    const QString name = accounts::nameOf(uid, &error);
    // Refused like a uid without an account, but not mistaken for one.
    if (!error.isEmpty())
        logger.warn(QStringLiteral("The account of uid {} is not known: {}"), uid, error);
    return name;
}

bool mayAnnounceUser(uid_t peerUid, const QString& userName)
{
    if (peerUid == 0)
        return true;
    const QString own = accountName(peerUid);
    // Without the empty check, a uid that has no account name would match an empty userName.
    return !own.isEmpty() && own == userName;
}

} // namespace agent
