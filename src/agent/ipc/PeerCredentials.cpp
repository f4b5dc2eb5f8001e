#include "ipc/PeerCredentials.h"

#include "log/Logger.h"
#include "utils/Accounts.h"

#include <sys/socket.h>
#include <unistd.h>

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
    return !own.isEmpty() && own == userName;
}

} // namespace agent
