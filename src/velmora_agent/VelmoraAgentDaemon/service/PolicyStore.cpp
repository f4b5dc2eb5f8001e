/*
 * Works out the idle and maximum session limits that hold for a user, from the configuration's
 * sections and from changes made at run time. resolve searches these layers for one limit at a
 * time, and explain and effective are built on it. apply and clear edit a copy of the run-time
 * layer, save it to the state file, and only then put it in place, so a failed save leaves the
 * limits in force unchanged. loadState reads that file back, and reload does so again after
 * swapping in a new configuration and forgetting the cached groups.
 */
#include "PolicyStore.h"

#include "log/Logger.h"
#include "utils/Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace agent::linux_platform {

namespace {

    const QString kRunTime = QStringLiteral("set at run time");
    const QString kFile = QStringLiteral("file");
    const QString kDefault = QStringLiteral("default");
    // save builds its temporary names from this prefix and loadState deletes whatever matches it,
    // so both must use the same one.
    const QString kTempPrefix = QStringLiteral(".policy.conf.");

    // A name must come back from the file as it went in: no line breaks or
    // other control characters, no brackets, no surrounding blanks.
    void checkUserName(const QString& user)
    {
        // The name is written inside a "[user:...]" header line. A line break in it would start a
        // new line of the file, and a bracket could end the header early.
        bool ok = user.trimmed() == user;
        for (const QChar ch : user)
            ok = ok && ch.unicode() >= 0x20 && ch.unicode() != 0x7f && ch != QLatin1Char('[')
                && ch != QLatin1Char(']');
        if (!ok)
            throw AgentError(QStringLiteral("the user name '%1' cannot be kept in the policy file")
                                 .arg(QString(user).replace(QLatin1Char('\n'), QLatin1String("\\n"))));
    }

    // A limit that is not set writes no line, so lower layers still decide it after a restart. A
    // limit of 0 is written, because it is a choice of its own: no limit.
    void writeLimits(QByteArray& out, const PolicyLimits& limits)
    {
        if (limits.idle)
            out += "SESSION_MAX_IDLE = " + QByteArray::number(*limits.idle) + '\n';
        if (limits.maxSession)
            out += "SESSION_MAX_TIME = " + QByteArray::number(*limits.maxSession) + '\n';
    }

    void writeAll(int fd, const QByteArray& bytes)
    {
        // write may take only part of the bytes, so the loop goes on from where it stopped. A
        // return of 0 is reported as a full disk, since repeating it might never end.
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw AgentError(errnoText(n < 0 ? errno : ENOSPC));
            done += n;
        }
    }

    // The state folder must be ours alone: whoever else can write it could
    // put a policy in our name.
    void checkFolder(const QString& dir)
    {
        // lstat does not follow a link, so a symbolic link to a folder fails the S_ISDIR test
        // below. Mode 0755 passes, while 0775 is refused for its group write bit.
        struct stat st = {};
        if (::lstat(QFile::encodeName(dir).constData(), &st) != 0)
            throw AgentError(QStringLiteral("cannot use the state folder %1: %2").arg(dir, errnoText(errno)));
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
            throw AgentError(QStringLiteral(
                "the state folder %1 is not a folder of this service's user writable by it alone")
                                 .arg(dir));
    }

} // namespace

// Without a lookup function from the caller, groups come from the system's account database
// through accountGroups.
PolicyStore::PolicyStore(const PolicySections& file, const QString& statePath, GroupsOf groupsOf)
    : m_file(file)
    , m_statePath(statePath)
    , m_groupsOf(groupsOf ? std::move(groupsOf) : GroupsOf(&PolicyStore::accountGroups))
{ }

// Fixed limits for everyone, with a group lookup that never asks the system.
PolicyStore::PolicyStore(qint64 idle, qint64 maxSession)
    : m_groupsOf([](const QString&) { return QStringList(); })
{
    m_file.everyone.idle = int(idle);
    m_file.everyone.maxSession = int(maxSession);
}

// The first layer that sets this limit wins: the user at run time, the user in the file, the
// user's groups in the file, everyone at run time, everyone in the file, then 0. So a run-time 600
// for everyone does not override 900 set for the user in the file. A set 0 also ends the search,
// which lets one user be freed of a limit that everyone else has. An empty user skips straight to
// the everyone layers.
PolicyStore::Value PolicyStore::resolve(const QString& user, std::optional<int> PolicyLimits::*key) const
{
    if (!user.isEmpty()) {
        const auto runTime = m_runTime.users.constFind(user);
        if (runTime != m_runTime.users.constEnd() && ((*runTime).*key))
            return { *((*runTime).*key), QStringLiteral("user"), kRunTime };
        const auto file = m_file.users.constFind(user);
        if (file != m_file.users.constEnd() && ((*file).*key))
            return { *((*file).*key), QStringLiteral("user"), kFile };
        if (!m_file.groups.isEmpty()) {
            std::optional<Value> best;
            for (const QString& group : groupsOf(user)) {
                const auto it = m_file.groups.constFind(group);
                if (it == m_file.groups.constEnd() || !((*it).*key))
                    continue;
                // For groups giving 0, 900 and 600 in that order, best goes from 0 to 900 to 600;
                // a 0 met later changes nothing. On a tie the group met first is the one named.
                const qint64 seconds = *((*it).*key);
                // The smallest limit wins; 0 (none) only where no group sets one.
                if (!best || (seconds > 0 && (best->seconds == 0 || seconds < best->seconds)))
                    best = Value { seconds, QStringLiteral("group:") + group, kFile };
            }
            if (best)
                return *best;
        }
    }
    if (m_runTime.everyone.*key)
        return { *(m_runTime.everyone.*key), QStringLiteral("everyone"), kRunTime };
    if (m_file.everyone.*key)
        return { *(m_file.everyone.*key), QStringLiteral("everyone"), kFile };
    return { 0, QStringLiteral("everyone"), kDefault };
}

// Each limit is resolved on its own, so the idle limit may come from a group and the maximum from
// everyone.
PolicyStore::Explained PolicyStore::explain(const QString& user) const
{
    return { resolve(user, &PolicyLimits::idle), resolve(user, &PolicyLimits::maxSession) };
}

PolicyStore::Policy PolicyStore::effective(const QString& user) const
{
    const Explained explained = explain(user);
    return { explained.idle.seconds, explained.maxSession.seconds };
}

void PolicyStore::apply(const QString& user, const Change& change)
{
    PolicySections next = m_runTime;
    // limits points into the copy, either at everyone or at the user's entry, which is created if
    // new. A limit absent from change keeps its earlier run-time value.
    PolicyLimits* limits = &next.everyone;
    if (!user.isEmpty()) {
        checkUserName(user);
        limits = &next.users[user];
    }
    if (change.idle)
        limits->idle = int(*change.idle);
    if (change.maxSession)
        limits->maxSession = int(*change.maxSession);
    // Saved first: save throws on failure, and then m_runTime still matches what is on disk.
    save(next);
    m_runTime = next;
}

bool PolicyStore::clear(const QString& user)
{
    // With no run-time entry there is nothing to undo, so the file is not rewritten. Otherwise
    // both of the user's run-time limits go and the lower layers apply again.
    if (!m_runTime.users.contains(user))
        return false;
    PolicySections next = m_runTime;
    next.users.remove(user);
    save(next);
    m_runTime = next;
    return true;
}

void PolicyStore::loadState()
{
    // Emptied first, so each early return or caught error below leaves only the configuration's
    // policy in force.
    m_runTime = PolicySections();
    if (m_statePath.isEmpty())
        return;
    // The temporary names start with a dot, so the listing needs QDir::Hidden to find them.
    const QString dir = QFileInfo(m_statePath).absolutePath();
    // A write cut short (power loss, kill -9) leaves its temporary file; the
    // state file itself is always whole.
    for (const QString& name :
        QDir(dir).entryList({ kTempPrefix + QLatin1Char('*') }, QDir::Files | QDir::Hidden | QDir::System))
        QFile::remove(dir + QLatin1Char('/') + name);
    if (!QFileInfo::exists(m_statePath)) {
        logger.warn(
            QStringLiteral("No policy kept in {} yet: the configuration's policy holds"), m_statePath);
        return;
    }
    try {
        // Checked before reading, so that a policy file in a folder others can write to is not
        // used.
        checkFolder(dir);
        QStringList warnings;
        m_runTime = PolicySections::fromFile(m_statePath, &warnings);
        // Run-time limits exist only for everyone and for users. resolve does not look at run-time
        // groups, and save would not write them.
        m_runTime.groups.clear();
        for (const QString& warning : warnings)
            logger.warn(QStringLiteral("Policy file: {}"), warning);
    } catch (const ConfigError& e) {
        logger.warn(QStringLiteral("Ignoring the kept policy, the configuration's holds: {}"),
            QString::fromLocal8Bit(e.what()));
    } catch (const AgentError& e) {
        logger.warn(QStringLiteral("Ignoring the kept policy, the configuration's holds: {}"), e.message());
    }
}

void PolicyStore::reload(const PolicySections& file)
{
    m_file = file;
    // Group memberships are cached per user with no expiry, so a change in them is seen only after
    // this.
    m_groups.clear();
    loadState();
}

void PolicyStore::save(const PolicySections& runTime) const
{
    if (m_statePath.isEmpty())
        return;
    QByteArray out = "# Session policies set with velmora-agentctl policy, kept by the agent service.\n"
                     "# Rewritten whole at each change: edit the configuration file instead.\n";
    // Limits for everyone have to precede the first user header, because lines after a header
    // belong to that user.
    writeLimits(out, runTime.everyone);
    for (auto it = runTime.users.cbegin(); it != runTime.users.cend(); ++it) {
        // An entry with neither limit set, as apply leaves for a new user when the change is
        // empty, would give a header with nothing under it.
        if (it->isEmpty())
            continue;
        out += "[user:" + it.key().toUtf8() + "]\n";
        writeLimits(out, *it);
    }

    const QString dir = QFileInfo(m_statePath).absolutePath();
    // Builds the exception without throwing it, so each caller can first close and remove the
    // temporary file.
    const auto fail = [&](const QString& what, const QString& why) {
        return AgentError(QStringLiteral("cannot keep the policy in %1: %2: %3").arg(m_statePath, what, why));
    };
    try {
        checkFolder(dir);
    } catch (const AgentError& e) {
        throw AgentError(QStringLiteral("cannot keep the policy: %1").arg(e.message()));
    }
    // A new file beside the old one, made by us alone (O_EXCL, no link
    // followed), complete on disk before it takes the old one's name.
    static int counter = 0;
    QByteArray temp;
    int fd = -1;
    // Names combine the process id and a counter, such as .policy.conf.812.1. A name already taken
    // moves on to the next number, up to 100 tries; another error ends the attempt at once.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = QFile::encodeName(dir + QLatin1Char('/') + kTempPrefix)
            + QByteArray::number(qint64(::getpid())) + '.' + QByteArray::number(++counter);
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            throw fail(QStringLiteral("create"), errnoText(errno));
    }
    if (fd < 0)
        throw fail(QStringLiteral("create"), errnoText(EEXIST));
    try {
        writeAll(fd, out);
        // Flushed before the rename, or a power loss could leave the final name on a file whose
        // content never reached the disk.
        if (::fsync(fd) != 0)
            throw AgentError(errnoText(errno));
    } catch (const AgentError& e) {
        ::close(fd);
        ::unlink(temp.constData());
        throw fail(QStringLiteral("write"), e.message());
    }
    ::close(fd);
    if (::rename(temp.constData(), QFile::encodeName(m_statePath).constData()) != 0) {
        // Kept before unlink, which may overwrite errno.
        const int error = errno;
        ::unlink(temp.constData());
        throw fail(QStringLiteral("rename"), errnoText(error));
    }
    // The rename itself reaches the disk with the folder.
    const int dirFd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here is not reported: the new file already has its name, and only its survival of
    // a power loss is less certain.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

// A limit of 0 is normally left out of the message. With dropMaximum a maximum of 0 is sent
// explicitly, which tells a receiver that an earlier maximum no longer holds. Idle has no such
// case.
PolicyMessage PolicyStore::information(const Policy& policy, bool dropMaximum)
{
    PolicyMessage message;
    if (policy.idle > 0)
        message.idle = policy.idle;
    if (policy.maxSession > 0)
        message.maxSession = policy.maxSession;
    else if (dropMaximum)
        message.maxSession = 0;
    return message;
}

QStringList PolicyStore::accountGroups(const QString& user)
{
    const QByteArray name = user.toUtf8();
    std::vector<char> buffer(16384);
    passwd pw = {};
    passwd* found = nullptr;
    // An unknown account gives no groups, so resolve falls through to the limits for everyone.
    if (::getpwnam_r(name.constData(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    const gid_t primary = pw.pw_gid;
    int count = 64;
    std::vector<gid_t> gids;
    for (int attempt = 0; attempt < 8; ++attempt) {
        gids.resize(size_t(count));
        const int wanted = count;
        if (::getgrouplist(name.constData(), primary, gids.data(), &count) >= 0) {
            gids.resize(size_t(count));
            break;
        }
        // When the array is too small, getgrouplist stores the size it needs in count, and the
        // next attempt uses that. Where count did not grow, the size is doubled; doubling alone
        // takes it from 64 to 8192 by the eighth attempt. If all attempts fail, gids stays empty.
        if (count <= wanted) // no growth asked for: give up
            count = wanted * 2;
        gids.clear();
    }
    QStringList groups;
    std::vector<char> groupBuffer(16384);
    for (const gid_t gid : gids) {
        group gr = {};
        group* g = nullptr;
        // A group id without a name is skipped, as the configuration refers to groups by name. The
        // name is copied out before the shared buffer is used again.
        if (::getgrgid_r(gid, &gr, groupBuffer.data(), groupBuffer.size(), &g) == 0 && g)
            groups.append(QString::fromUtf8(g->gr_name));
    }
    return groups;
}

// resolve runs once per limit, so explain would otherwise look up the same account twice. An empty
// answer is cached as well and holds until reload.
QStringList PolicyStore::groupsOf(const QString& user) const
{
    const auto it = m_groups.constFind(user);
    if (it != m_groups.constEnd())
        return *it;
    const QStringList groups = m_groupsOf(user);
    m_groups.insert(user, groups);
    return groups;
}

} // namespace agent::linux_platform
