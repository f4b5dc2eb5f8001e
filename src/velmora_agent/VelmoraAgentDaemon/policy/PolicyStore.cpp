/*
 * Works out the limits that hold for a user, key by key, by laying the ones set at run time over
 * those of the configuration file. A change is made on a copy of the run-time sections, written
 * whole to the state file and only then taken over in memory, so a failed write leaves the old
 * policy in force. Loading a damaged state file keeps what its readable beginning holds, sets the
 * file aside and writes a new one. The constructor does not read the state file: loadState() or
 * reload() has to run before kept limits count.
 */
#include "policy/PolicyStore.h"

#include "log/Logger.h"
#include "utils/Accounts.h"
#include "utils/Clock.h"
#include "utils/Errors.h"

#include <QStringList>

namespace agent::linux_platform {

namespace {

    // Where a resolved value came from; it goes into the result beside the section that set it.
    const QString kRunTime = QStringLiteral("set at run time");
    const QString kFile = QStringLiteral("file");
    const QString kDefault = QStringLiteral("default");

    // A name must come back from the file as it went in: no line breaks or
    // other control characters, no brackets, no surrounding blanks.
    void checkUserName(const QString& user)
    {
        // Group names pass through here too, as they are written into the same kind of bracketed
        // header. A name such as "a]b" would end its header early, and one with a line break would
        // start a new line of the file.
        bool ok = user.trimmed() == user;
        for (const QChar ch : user)
            ok = ok && ch.unicode() >= 0x20 && ch.unicode() != 0x7f && ch != QLatin1Char('[')
                && ch != QLatin1Char(']');
        // Raw here: whoever logs the error escapes it, once.
        if (!ok)
            throw AgentError(
                QStringLiteral("the user name '%1' cannot be kept in the policy file").arg(user));
    }

    // An unset limit writes no line and so is still unset when read back, while a limit of 0 is
    // written as "= 0" and stays an explicit value.
    void writeLimits(QByteArray& out, const PolicyLimits& limits)
    {
        if (limits.idle)
            out += "SESSION_MAX_IDLE = " + QByteArray::number(*limits.idle) + '\n';
        if (limits.maxSession)
            out += "SESSION_MAX_TIME = " + QByteArray::number(*limits.maxSession) + '\n';
        if (limits.lock)
            out += "SESSION_IDLE_LOCK = " + QByteArray::number(*limits.lock) + '\n';
        if (limits.maxLocked)
            out += "SESSION_MAX_LOCKED = " + QByteArray::number(*limits.maxLocked) + '\n';
    }

    const QByteArray kFormatLine
        = "# format 2: the file ends with the line below; without it, it was cut short.\n";
    const QByteArray kEndLine = "# end of the kept policies\n";

    // The whole lines of a file cut short: the last one may be cut in the
    // middle of a number ("SESSION_MAX_TIME = 18" of 18000).
    QByteArray wholeLines(const QByteArray& text)
    {
        // Without any line break lastIndexOf() gives -1, so the result is empty.
        return text.left(text.lastIndexOf('\n') + 1);
    }

    // Why text is not a whole file of ours, or nothing. A file of an older
    // version has no format line; it always ended with a line break.
    QString cutShort(const QByteArray& text)
    {
        // The format line counts only at the start of a line. save() puts two comment lines before
        // it, so in its files it is found after a line break.
        if (text.contains('\n' + kFormatLine) || text.startsWith(kFormatLine))
            return text.endsWith(kEndLine) ? QString() : QStringLiteral("cut short: no end line");
        return text.isEmpty() || text.endsWith('\n') ? QString()
                                                     : QStringLiteral("cut short in its last line");
    }

    int valueCount(const PolicySections& sections)
    {
        int count = int(bool(sections.everyone.idle)) + int(bool(sections.everyone.maxSession));
        for (const PolicyLimits& limits : sections.users)
            count += int(bool(limits.idle)) + int(bool(limits.maxSession));
        for (const PolicyLimits& limits : sections.groups)
            count += int(bool(limits.idle)) + int(bool(limits.maxSession));
        return count;
    }

} // namespace

// Only the keys present in the change are touched, the others keep their value. A change can set a
// limit to 0 but not unset it; clear() and clearGroup() drop a whole section instead.
void PolicyStore::setLimits(PolicyLimits* limits, const Change& change)
{
    if (change.idle)
        limits->idle = int(*change.idle);
    if (change.maxSession)
        limits->maxSession = int(*change.maxSession);
    if (change.lock)
        limits->lock = int(*change.lock);
    if (change.maxLocked)
        limits->maxLocked = int(*change.maxLocked);
}

// An empty statePath means no state file: limits set at run time then live in memory only. Without
// a groupsOf the system's accounts are asked.
PolicyStore::PolicyStore(const PolicySections& file, const QString& statePath, GroupsOf groupsOf)
    : m_file(file)
    , m_statePath(statePath)
    , m_state(statePath.isEmpty() ? nullptr : std::make_unique<StateFile>(statePath))
    , m_groupsOf(groupsOf ? std::move(groupsOf) : GroupsOf(&PolicyStore::accountGroups))
{ }

// The order is the user's own section, then the user's groups, then everyone, with run time before
// file at each step, and 0 when nothing is set. A set 0 ends the search like any other value: a
// user with 0 has no limit even if a group sets 1800.
PolicyStore::Value PolicyStore::resolve(const QString& user, std::optional<int> PolicyLimits::*key) const
{
    if (!user.isEmpty()) {
        const auto runTime = m_runTime.users.constFind(user);
        if (runTime != m_runTime.users.constEnd() && ((*runTime).*key))
            return { *((*runTime).*key), QStringLiteral("user"), kRunTime };
        const auto file = m_file.users.constFind(user);
        if (file != m_file.users.constEnd() && ((*file).*key))
            return { *((*file).*key), QStringLiteral("user"), kFile };
        // Groups are looked up only when some group section exists, which spares the account
        // lookup otherwise.
        if (!m_file.groups.isEmpty() || !m_runTime.groups.isEmpty()) {
            std::optional<Value> best;
            for (const QString& group : groupsOf(user)) {
                // A group's value set at run time stands before the file's,
                // as a user's does.
                const auto kept = m_runTime.groups.constFind(group);
                const auto file = m_file.groups.constFind(group);
                // Decided for this key alone: if the group's run-time section sets only the lock,
                // its idle limit still comes from the file.
                const bool runTimeSets = kept != m_runTime.groups.constEnd() && ((*kept).*key);
                if (!runTimeSets && (file == m_file.groups.constEnd() || !((*file).*key)))
                    continue;
                // With groups giving 0, 3600 and 1800 in that order, best goes from 0 to 3600 to
                // 1800. On equal values the group met first is the one named.
                const qint64 seconds = runTimeSets ? *((*kept).*key) : *((*file).*key);
                // The smallest limit wins; 0 (none) only where no group sets one.
                if (!best || (seconds > 0 && (best->seconds == 0 || seconds < best->seconds)))
                    best
                        = Value { seconds, QStringLiteral("group:") + group, runTimeSets ? kRunTime : kFile };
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

// Each key is resolved on its own, so the idle limit may come from the user's section and the
// maximum from a group's.
PolicyStore::Explained PolicyStore::explain(const QString& user) const
{
    return { resolve(user, &PolicyLimits::idle), resolve(user, &PolicyLimits::maxSession),
        resolve(user, &PolicyLimits::lock), resolve(user, &PolicyLimits::maxLocked) };
}

PolicyStore::Policy PolicyStore::effective(const QString& user) const
{
    const Explained explained = explain(user);
    return { explained.idle.seconds, explained.maxSession.seconds, explained.lock.seconds,
        explained.maxLocked.seconds };
}

// An empty user means everyone. The name is checked before anything is changed, and save() runs
// before the assignment: if either throws, m_runTime is as it was.
void PolicyStore::apply(const QString& user, const Change& change)
{
    PolicySections next = m_runTime;
    PolicyLimits* limits = &next.everyone;
    if (!user.isEmpty()) {
        checkUserName(user);
        limits = &next.users[user];
    }
    setLimits(limits, change);
    save(next);
    m_runTime = next;
}

void PolicyStore::applyGroup(const QString& group, const Change& change)
{
    checkUserName(group);
    PolicySections next = m_runTime;
    PolicyLimits* limits = &next.groups[group];
    setLimits(limits, change);
    save(next);
    m_runTime = next;
}

// False when nothing was set at run time for the group, and then nothing is written. The
// configuration file's section for the group is not touched and holds again afterwards.
bool PolicyStore::clearGroup(const QString& group)
{
    if (!m_runTime.groups.contains(group))
        return false;
    PolicySections next = m_runTime;
    next.groups.remove(group);
    save(next);
    m_runTime = next;
    return true;
}

bool PolicyStore::clear(const QString& user)
{
    if (!m_runTime.users.contains(user))
        return false;
    PolicySections next = m_runTime;
    next.users.remove(user);
    save(next);
    m_runTime = next;
    return true;
}

// Starts from empty run-time sections, so after a failed read or a missing file the
// configuration's policy holds alone.
void PolicyStore::loadState()
{
    m_runTime = PolicySections();
    if (!m_state)
        return;
    std::optional<QByteArray> text;
    try {
        // A write cut short (power loss, kill -9) leaves its temporary file;
        // the state file itself is always whole.
        m_state->removeStaleTemporaries();
        text = m_state->read();
    } catch (const AgentError& e) {
        logger.warn(QStringLiteral("Ignoring the kept policy, the configuration's holds: {}"), e.message());
        return;
    }
    if (!text) {
        logger.warn(
            QStringLiteral("No policy kept in {} yet: the configuration's policy holds"), m_statePath);
        return;
    }
    QString problem = cutShort(*text);
    QByteArray readable = problem.isEmpty() ? *text : wholeLines(*text);
    // A line that does not parse loses itself and what follows it, never
    // what came before.
    for (;;) {
        try {
            QStringList warnings;
            // Assigned only when the parse succeeds; a failed round leaves m_runTime empty for the
            // next, shorter try.
            m_runTime = PolicySections::fromText(readable, m_statePath, &warnings);
            for (const QString& warning : warnings)
                logger.warn(QStringLiteral("Policy file: {}"), warning);
            break;
        } catch (const ConfigError& e) {
            // The first problem found is the one reported, not those of later rounds.
            if (problem.isEmpty())
                problem = QString::fromLocal8Bit(e.what());
            // Drops the last line: the final line break is cut off first, then everything after
            // the one before it. "a\nb\n" becomes "a\nb" and then "a\n".
            readable = wholeLines(readable.left(std::max(0, int(readable.size()) - 1)));
        }
    }
    if (problem.isEmpty())
        return;
    // Has to come before the save below, which writes to the same path.
    m_state->setAsideUnreadable(QStringLiteral("kept policies"), problem,
        QStringLiteral("%1 policy value(s) read from it are kept").arg(valueCount(m_runTime)));
    try {
        save(m_runTime);
    } catch (const AgentError&) {
        // Written at the next change; the file set aside keeps them meanwhile.
    }
}

// The group names are forgotten as well, so a reload picks up changed memberships without waiting
// for the cached answers to age.
void PolicyStore::reload(const PolicySections& file)
{
    m_file = file;
    m_groups.clear();
    loadState();
}

// Throws AgentError when the write fails; callers rely on that to leave m_runTime alone.
void PolicyStore::save(const PolicySections& runTime) const
{
    if (!m_state)
        return;
    QByteArray out = "# Session policies set with velmora-agentctl policy, kept by the agent service.\n"
                     "# Rewritten whole at each change: edit the configuration file instead.\n"
        + kFormatLine;
    // These lines have no header of their own, so they must stand before the first section.
    writeLimits(out, runTime.everyone);
    for (auto it = runTime.users.cbegin(); it != runTime.users.cend(); ++it) {
        // A section with no limit set is left out, so it is gone after the next load.
        if (it->isEmpty())
            continue;
        out += "[user:" + it.key().toUtf8() + "]\n";
        writeLimits(out, *it);
    }
    for (auto it = runTime.groups.cbegin(); it != runTime.groups.cend(); ++it) {
        if (it->isEmpty())
            continue;
        out += "[group:" + it.key().toUtf8() + "]\n";
        writeLimits(out, *it);
    }

    // Must stay the last thing written, since cutShort() takes a file that does not end with it as
    // cut short.
    out += kEndLine;
    try {
        m_state->write(out, 0644);
    } catch (const AgentError& e) {
        throw AgentError(QStringLiteral("cannot keep the policy: %1").arg(e.message()));
    }
}

// A limit of 0 is left out of the message, except that dropMaximum sends the maximum as an
// explicit 0. Idle 600 and maximum 0 give idle 600 alone, or idle 600 and maximum 0 with
// dropMaximum.
PolicyMessage PolicyStore::information(const Policy& policy, bool dropMaximum)
{
    PolicyMessage message;
    if (policy.idle > 0)
        message.idle = policy.idle;
    if (policy.maxSession > 0)
        message.maxSession = policy.maxSession;
    else if (dropMaximum)
        message.maxSession = 0;
    // Only where set: at their defaults the message is what it always was.
    if (policy.lock > 0)
        message.lock = policy.lock;
    if (policy.maxLocked > 0)
        message.maxLocked = policy.maxLocked;
    return message;
}

QStringList PolicyStore::accountGroups(const QString& user)
{
    try {
        return accounts::groupNamesOf(user);
    } catch (const accounts::AccountError& e) {
        // Kept like any answer: a lookup that fails now is not asked again
        // for every request of that user, only once the answer is old.
        logger.warn(QStringLiteral("The groups of user {} are not known, its [group:...] sections do not "
                                   "apply: {}"),
            untrusted(user), e.message());
        return {};
    }
}

QStringList PolicyStore::groupsOf(const QString& user) const
{
    // The age is measured on the monotonic clock, so setting the system time neither prolongs nor
    // ends a cached answer.
    const qint64 now = Clock::instance().monotonicMSecs();
    const auto it = m_groups.constFind(user);
    if (it != m_groups.constEnd() && now - it->readMs < GroupsTtlSeconds * 1000)
        return it->names;
    const QStringList groups = m_groupsOf(user);
    // An empty list is cached too and replaces an older answer for the same user.
    m_groups.insert(user, KnownGroups { groups, now });
    return groups;
}

} // namespace agent::linux_platform
