#pragma once

#include "config/Config.h"
#include "ipc/session/Messages.h"
#include "utils/StateFile.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace agent::linux_platform {

// The session policy the service hands out: idle limit and maximum session
// length in seconds, 0 meaning none. For each of the two, the most specific
// value wins: the user's (set at run time, else the file's [user:NAME]), else
// the user's groups' ([group:NAME] sections; the smallest non-zero limit where
// several set it), else everyone's (set at run time, else the top of the
// file). What is set at run time is kept in the state file (policy.conf in
// STATE_DIR), rewritten whole and renamed over the old one, and read back at
// start, so a restart or a crash loses none of it. The file names its format
// in its third line and ends with an end line: one of this format without
// the end line was cut short (a file of an older version has neither and is
// read when it parses and ends with a line break). One that cannot be read
// whole is kept aside, and what of it can be read is kept.
class PolicyStore
{
public:
    struct Policy
    {
        qint64 idle = 0;
        qint64 maxSession = 0;
        // The lock step: seconds idle before the session is locked, and
        // seconds it may stay locked; 0 none.
        qint64 lock = 0;
        qint64 maxLocked = 0;
        bool operator==(const Policy& o) const
        {
            return idle == o.idle && maxSession == o.maxSession && lock == o.lock && maxLocked == o.maxLocked;
        }
        bool operator!=(const Policy& o) const { return !(*this == o); }
    };
    struct Change
    {
        std::optional<qint64> idle;
        std::optional<qint64> maxSession;
        std::optional<qint64> lock = std::nullopt;
        std::optional<qint64> maxLocked = std::nullopt;
    };
    // Where an effective value comes from: source "user", "group:NAME" or
    // "everyone"; origin "set at run time", "file" or "default".
    struct Value
    {
        qint64 seconds = 0;
        QString source;
        QString origin;
    };
    struct Explained
    {
        Value idle;
        Value maxSession;
        Value lock {};
        Value maxLocked {};
    };
    // The names of the groups an account belongs to.
    using GroupsOf = std::function<QStringList(const QString& user)>;

    // A user's groups are looked up again once their answer is this old, so
    // that a change of membership in the directory shows without a reload,
    // at one lookup per user per period (the session book keeps a user's
    // effective policy as long).
    static constexpr qint64 GroupsTtlSeconds = 300;

    // file: the configuration's policies. statePath: the state file; empty
    // keeps run-time changes in memory only. groupsOf: the account database
    // by default.
    PolicyStore(const PolicySections& file, const QString& statePath, GroupsOf groupsOf = {});

    // An empty user: everyone's policy.
    Policy effective(const QString& user) const;
    Explained explain(const QString& user) const;

    // For one user, or for everyone when user is empty. The state file is
    // written first: when that fails nothing changes and AgentError says why.
    void apply(const QString& user, const Change& change);
    // Forgets what was set at run time for the user; false when nothing was.
    // Throws AgentError as apply() does.
    bool clear(const QString& user);
    // The same for a group's policy ([group:NAME], kept in the state file
    // like a user's; it stands before the configuration's section of that
    // group). Throws AgentError as apply() does.
    void applyGroup(const QString& group, const Change& change);
    bool clearGroup(const QString& group);

    // Reads the state file; a missing one is logged as a warning and leaves
    // no run-time values, an unreadable one is kept aside (with a warning)
    // and the values read from it are kept and written anew.
    void loadState();
    // Why the state file was kept aside; empty when it was read whole.
    QString unreadableNote() const { return m_state ? m_state->unreadableNote() : QString(); }
    // The configuration's policies replaced and the state file read again.
    void reload(const PolicySections& file);

    const PolicySections& runTime() const { return m_runTime; }
    const PolicySections& file() const { return m_file; }

    // The MSG_INFORMATION message, the one place where "no limit" (0 here, as
    // in the configuration) takes the wire's forms: no idle limit is "idle"
    // absent; no maximum is "maxSession" absent, which leaves an agent's
    // maximum as it was, or 0 when dropMaximum says the agent must drop one.
    static PolicyMessage information(const Policy& policy, bool dropMaximum = false);
    // The groups of an account from the account database, of any size; none
    // (and a warning naming the account) when the lookup fails.
    static QStringList accountGroups(const QString& user);
    // The groups of user as the policy resolves them (primary and
    // supplementary, asked again once the answer is GroupsTtlSeconds old):
    // whom a command for a group reaches.
    QStringList groupsOf(const QString& user) const;

private:
    static void setLimits(PolicyLimits* limits, const Change& change);
    Value resolve(const QString& user, std::optional<int> PolicyLimits::*key) const;
    void save(const PolicySections& runTime) const;

    PolicySections m_file;
    PolicySections m_runTime;
    QString m_statePath;
    std::unique_ptr<StateFile> m_state; // none: run-time values in memory only
    GroupsOf m_groupsOf;
    struct KnownGroups
    {
        QStringList names;
        qint64 readMs = 0; // monotonic
    };
    // NSS is asked once per user per GroupsTtlSeconds, and after a reload.
    mutable QHash<QString, KnownGroups> m_groups;
};

} // namespace agent::linux_platform
