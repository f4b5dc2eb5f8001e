#include "Accounts.h"

#include "utils/Errors.h"

#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <vector>

namespace agent::accounts {

namespace {

    // The buffer is multiplied by 4 at each ERANGE: 16 KiB, 64 KiB, 256 KiB, 1 MiB, 4 MiB, then 16
    // MiB, where a further ERANGE is an error.
    constexpr size_t kFirstBuffer = 16 * 1024;
    constexpr size_t kLargestBuffer = 16 * 1024 * 1024;

    // Calls lookup(entry, buffer, size, &found) with a growing buffer. The
    // *_r functions report a missing entry as 0 with found null (some NSS
    // modules as ENOENT, ESRCH, EBADF or EPERM, which POSIX lists too).
    template <typename Entry, typename Lookup> std::optional<Entry> lookUp(Lookup lookup, const QString& what)
    {
        std::vector<char> buffer(kFirstBuffer);
        for (;;) {
            Entry entry = {};
            Entry* found = nullptr;
            // rc carries the error itself; these functions do not report it through errno.
            const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
            if (rc == 0)
                return found ? std::optional<Entry>(entry) : std::nullopt;
            if (rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)
                return std::nullopt;
            if (rc == ERANGE && buffer.size() < kLargestBuffer) {
                buffer.resize(buffer.size() * 4);
                continue;
            }
            throw AccountError(QStringLiteral("cannot look up %1: %2").arg(what, errnoText(rc)));
        }
    }

    User toUser(const passwd& pw)
    {
        return User { pw.pw_uid, pw.pw_gid, QString::fromUtf8(pw.pw_name), QString::fromUtf8(pw.pw_dir) };
    }

} // namespace

// The buffers above die with each call, so every function copies what it
// needs out of the entry before returning.
std::optional<User> userByName(const QString& name)
{
    const QByteArray key = name.toUtf8();
    std::optional<User> user;
    // user is filled inside the lambda because the strings of a passwd point into lookUp's buffer,
    // which is freed when lookUp returns.
    lookUp<passwd>(
        [&](passwd* e, char* b, size_t n, passwd** f) {
            const int rc = ::getpwnam_r(key.constData(), e, b, n, f);
            if (rc == 0 && *f)
                user = toUser(**f);
            return rc;
        },
        QStringLiteral("user %1").arg(name));
    return user;
}

std::optional<User> userById(uid_t uid)
{
    std::optional<User> user;
    lookUp<passwd>(
        [&](passwd* e, char* b, size_t n, passwd** f) {
            const int rc = ::getpwuid_r(uid, e, b, n, f);
            if (rc == 0 && *f)
                user = toUser(**f);
            return rc;
        },
        QStringLiteral("uid %1").arg(uid));
    return user;
}

QString nameOf(uid_t uid, QString* error)
{
    try {
        if (const std::optional<User> user = userById(uid))
            return user->name;
    } catch (const AccountError& e) {
        if (error)
            *error = e.message();
    }
    return {};
}

std::optional<gid_t> groupIdByName(const QString& name)
{
    const QByteArray key = name.toUtf8();
    std::optional<gid_t> gid;
    lookUp<group>(
        [&](group* e, char* b, size_t n, group** f) {
            const int rc = ::getgrnam_r(key.constData(), e, b, n, f);
            if (rc == 0 && *f)
                gid = (*f)->gr_gid;
            return rc;
        },
        QStringLiteral("group %1").arg(name));
    return gid;
}

std::optional<QString> groupNameById(gid_t gid)
{
    std::optional<QString> name;
    lookUp<group>(
        [&](group* e, char* b, size_t n, group** f) {
            const int rc = ::getgrgid_r(gid, e, b, n, f);
            if (rc == 0 && *f)
                name = QString::fromUtf8((*f)->gr_name);
            return rc;
        },
        QStringLiteral("gid %1").arg(gid));
    return name;
}

QStringList groupNamesOf(const QString& userName)
{
    const std::optional<User> user = userByName(userName);
    if (!user)
        return {};
    const QByteArray name = userName.toUtf8();
    std::vector<gid_t> gids(64);
    for (;;) {
        int count = int(gids.size());
        // Too small an array gives -1 and the needed size in count: with 70 groups the first try
        // with 64 fails, the array grows to max(70, 128) = 128, and the second try succeeds.
        if (::getgrouplist(name.constData(), user->gid, gids.data(), &count) >= 0) {
            // Cuts the array to the filled part; the unused zero entries would otherwise be looked
            // up as gid 0.
            gids.resize(size_t(count));
            break;
        }
        // count now says how many there are (glibc); grow at least twofold.
        if (gids.size() >= 65536)
            throw AccountError(
                QStringLiteral("cannot look up the groups of user %1: too many").arg(userName));
        gids.resize(std::max(size_t(count), gids.size() * 2));
    }
    QStringList groups;
    for (const gid_t gid : gids) {
        // A gid without a group entry is left out, so there can be fewer names than ids; a failed
        // lookup throws instead.
        if (const std::optional<QString> groupName = groupNameById(gid))
            groups.append(*groupName);
    }
    return groups;
}

} // namespace agent::accounts
