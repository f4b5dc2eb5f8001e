#pragma once

#include <QList>
#include <QString>
#include <optional>
#include <sys/types.h>

namespace agent {

// Who is on the other end of a connected Unix socket, as the kernel recorded
// it when the connection was made (SO_PEERCRED). Never taken from anything the
// peer says about itself.
struct PeerCredentials
{
    pid_t pid = -1;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
};

// Nothing when the kernel cannot tell (not a Unix socket, closed).
std::optional<PeerCredentials> peerCredentials(int fd);
// The peer's supplementary groups as the kernel recorded them at connect
// time (SO_PEERGROUPS); nothing when the kernel cannot tell.
std::optional<QList<gid_t>> peerSupplementaryGroups(int fd);

// The client's rule: only a service running as root or as our own user.
bool serviceAcceptable(uid_t serviceUid, uid_t ownUid);

// The account name of uid, empty when there is none or the lookup failed
// (a warning naming the uid).
QString accountName(uid_t uid);

// The service's rule for a login or logout: a peer may only announce the
// account of its own uid; root may announce anyone.
bool mayAnnounceUser(uid_t peerUid, const QString& userName);

} // namespace agent
