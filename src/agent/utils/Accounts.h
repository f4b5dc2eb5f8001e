#pragma once

#include "utils/Errors.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <sys/types.h>

// The account database (NSS) read with buffers that grow until an entry fits,
// so that a group with thousands of members or a long directory entry is read
// like any other. "No such account" is an empty result; a failed lookup
// (ERANGE past 16 MiB, an NSS module's error) throws AccountError naming the
// account, so that callers never mistake an error for a missing entry.
namespace agent::accounts {

class AccountError : public AgentError
{
public:
    using AgentError::AgentError;
};

struct User
{
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    QString name;
    QString home;
};

std::optional<User> userByName(const QString& name);
std::optional<User> userById(uid_t uid);
// The name of uid's account, for logs and records that name a peer; empty
// when it has none or the lookup fails (why, into *error). A decision made
// on it refuses an empty name, so an error never lets anyone through.
QString nameOf(uid_t uid, QString* error = nullptr);
std::optional<gid_t> groupIdByName(const QString& name);
std::optional<QString> groupNameById(gid_t gid);
// The names of the groups the account belongs to, its primary group
// included; empty when there is no such account.
QStringList groupNamesOf(const QString& user);

} // namespace agent::accounts
