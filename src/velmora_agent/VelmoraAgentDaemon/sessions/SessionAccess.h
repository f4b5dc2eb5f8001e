#pragma once

#include "ipc/control/ControlProtocol.h"
#include "ipc/server/ServerIPC.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <sys/types.h>

namespace agent::linux_platform {

class GroupTargets;
class SessionRegistry;

// Who may reach which sessions on the control link, for every command and
// for what the service does later on a caller's word (planned logoffs, kept
// messages). Root and the user the service runs as (who is as powerful as the
// service) reach every session. A member of CONTROL_GROUP is not root:
// nothing it sends reaches a session of uid 0 (a command for everyone skips
// those, one for a user of uid 0 is refused), it never changes root's policy
// or cancels root's plan for everyone, and it sends scripts only where
// CONTROL_GROUP_SCRIPTS allows (a script runs as its target user).
//
// A group as the target (--group) reaches its members' sessions under the
// same rule: through a group too, a member never reaches uid 0.
//
// Every decision is asked per (caller, command, target): a caller who is
// neither privileged nor a member could later be let through per command
// here, and nowhere else.
class SessionAccess
{
public:
    using ClientId = ServerIPC::ClientId;
    // The uid of the account of this name; none when there is no such
    // account. Throws accounts::AccountError when the lookup fails.
    using AccountLookup = std::function<std::optional<uid_t>(const QString& name)>;

    struct Options
    {
        uid_t serviceUid = uid_t(-1); // the user the service runs as
        std::optional<gid_t> controlGroup;
        QString controlGroupName;
        bool membersSendScripts = false; // CONTROL_GROUP_SCRIPTS
    };

    // A session as the decision sees it: the connection's uid, as the kernel
    // says, and the user it announced.
    struct Target
    {
        uid_t uid = uid_t(-1);
        QString user;
    };

    enum class Verdict { Reached, Skipped, Refused };

    struct Targets
    {
        QList<ClientId> reached;
        int skipped = 0; // sessions of the user the caller may not reach
    };

    SessionAccess(
        const SessionRegistry& registry, const Options& options, AccountLookup uidOf = systemAccounts());

    // The account database itself; a lookup error throws.
    static AccountLookup systemAccounts();

    void setControlGroup(gid_t gid, const QString& name);
    // Groups become targets once their members can be told (GroupTargets).
    void setGroups(const GroupTargets* groups) { m_groups = groups; }
    // Empty when there is no control group.
    const QString& controlGroupName() const { return m_options.controlGroupName; }
    bool hasControlGroup() const { return bool(m_options.controlGroup); }

    // Root, or the service's own user.
    bool isPrivileged(qint64 uid) const;
    // May a peer of these kernel credentials use the control socket at all.
    bool admits(uid_t uid, const QList<gid_t>& groups) const;
    // Why the caller may not send this command for user (empty: everyone)
    // at all; empty when it may. granted: polkit allowed this request's
    // action, which stands in for CONTROL_GROUP_SCRIPTS (never for uid 0).
    QString refusal(
        qint64 callerUid, control::Command command, const QString& user, bool granted = false) const;
    // Why the caller may not cancel a plan for planUser set by planCallerUid;
    // empty when it may.
    QString cancelRefusal(
        qint64 callerUid, const QString& planUser, qint64 planCallerUid, const QString& planId) const;
    // Why the caller may not send this command for group at all; empty when
    // it may. An unknown group is refused (nothing is sent), and only the
    // privileged set the policy of a group root belongs to.
    QString groupRefusal(qint64 callerUid, control::Command command, const QString& group) const;
    // Whether user is a member of group (false without groups).
    bool isMember(const QString& user, const QString& group) const;
    // Whether the command, already allowed, reaches this session.
    bool reaches(qint64 callerUid, control::Command command, const Target& target) const;
    // The whole rule for one session and a request for user.
    Verdict decide(
        qint64 callerUid, control::Command command, const QString& user, const Target& target) const;

    // The connected sessions logged in as user (empty: everyone), or as a
    // member of group when one is given, that the command reaches, and how
    // many it skips. Throws AgentError for a group that does not exist (or
    // without groups).
    Targets targets(
        qint64 callerUid, control::Command command, const QString& user, const QString& group = {}) const;
    // Whether the command reaches this connection (false when it is not logged in).
    bool reaches(qint64 callerUid, control::Command command, ClientId connection) const;

private:
    // True when the account exists and is uid 0. A lookup error counts as
    // root: a member is refused rather than let through on a guess.
    bool isRootAccount(const QString& user) const;

    const SessionRegistry& m_registry;
    Options m_options;
    AccountLookup m_uidOf;
    const GroupTargets* m_groups = nullptr;
};

} // namespace agent::linux_platform
