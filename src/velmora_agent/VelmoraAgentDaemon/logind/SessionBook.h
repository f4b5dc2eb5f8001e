#pragma once

#include "ipc/server/ServerIPC.h"
#include "ipc/session/StateReport.h"
#include "linux/login1/Login1.h"
#include "log/RateLimiter.h"
#include "policy/PolicyStore.h"
#include "utils/Clock.h"
#include "utils/IdleHold.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>

namespace agent::linux_platform {

// The machine's sessions as the service knows them, and the rules it applies
// to them: the maximum session counts from the session's real start whatever
// happened to its agent, a graphical session past its maximum or its idle
// limit by more than the grace is ended, and a graphical session with no
// agent for a while is reported once.
//
// Plain code: it is fed events (what logind said, what agents did) and reads
// time only through the clock. It keeps one deadline, the soonest moment a
// rule has something to do; the caller wakes it then (due()) and does the
// ending itself. Times are on the monotonic clock in milliseconds, the clock
// logind's session timestamps are on.
class SessionBook
{
public:
    using ClientId = ServerIPC::ClientId;
    using Policy = PolicyStore::Policy;
    // The effective policy of a user, from the policy store.
    using PolicyOf = std::function<Policy(const QString& user)>;

    struct Options
    {
        bool backstop = true;
        qint64 graceSeconds = 60;
        qint64 noAgentWarningSeconds = 120;
        // A user's effective policy is kept this long at most, so that a
        // change of the user's groups shows without a reload (the store's
        // group answers are as old at most).
        qint64 policyTtlSeconds = PolicyStore::GroupsTtlSeconds;
        // A session logind has not let the service read for this long is
        // reported, once.
        qint64 unreadableReportSeconds = 60;
        // How long an idle inhibitor may hold off the idle end
        // (SESSION_IDLE_INHIBIT_MAX); 0: inhibitors are ignored.
        qint64 idleInhibitMaxSeconds = IdleHold::kDefaultBoundSeconds;
    };

    // A governed session with no agent connected.
    struct Unattended
    {
        QString id;
        uint uid = 0;
        QString user;
        qint64 seconds = 0; // since the session started
    };

    // A session the rules end now.
    struct Ending
    {
        QString id;
        QString user;
        bool idle = false; // for the idle limit, else for the maximum
        uint uid = 0;
        bool locked = false; // for the locked limit (SESSION_MAX_LOCKED)
    };

    // A change logind announced (PropertiesChanged); absent fields did not change.
    struct Change
    {
        std::optional<bool> idle;
        std::optional<qint64> idleSinceUs;
        std::optional<QString> state;
        std::optional<bool> locked;
    };

    // An idle inhibitor started holding off a session's idle end, or its
    // bound ran out while it was still held (for the log and the audit).
    struct HoldEvent
    {
        QString id;
        QString user;
        uint uid = 0;
        bool started = false; // else the bound ran out
        QString source; // "logind", or what the agent reported ("screensaver", ...)
        QString who;
        QString why;
    };

    // The seconds added to a logind session's maximum (SessionExtensions).
    using ExtensionOf = std::function<qint64(const QString& sessionId)>;

    SessionBook(const Clock& clock, PolicyOf policyOf, const Options& options);
    // Where the backstop reads the time added to each session; none added
    // until it is set.
    void setExtensionOf(ExtensionOf extensionOf) { m_extensionOf = std::move(extensionOf); }

    // What logind says ----------------------------------------------------

    // Properties read when a session appeared, or read again.
    void sessionRead(const QString& path, const login1::SessionProperties& properties);
    // A session whose properties could not be read (slow logind, error): it
    // stays in the book, to be read again (unread()).
    void sessionUnreadable(const QString& id, const QString& path);
    void sessionRemoved(const QString& id);
    // logind says there is no such object: gone meanwhile.
    void sessionVanished(const QString& path);
    void sessionChanged(const QString& path, const Change& change);
    // logind's whole list: sessions it no longer has leave the book (a missed
    // SessionRemoved). Returns the paths of those the book does not know yet
    // (a missed SessionNew), to be read.
    QStringList listed(const QList<login1::SessionEntry>& sessions);
    // The sessions still to be read (id and path).
    QList<login1::SessionEntry> unread() const;
    // The id of the session read at path; empty when none is.
    QString readAt(const QString& path) const;
    // Logs, once per session, those unreadable for a minute.
    void reportUnreadable();

    // logind's inhibitors, the whole list (ListInhibitors): a session is
    // held while its uid holds an idle inhibitor that blocks.
    void inhibitorsListed(const QList<login1::Inhibitor>& inhibitors);
    // What happened to holds since the last call, oldest first.
    QList<HoldEvent> takeHoldEvents() { return std::exchange(m_holdEvents, {}); }
    // Governed sessions whose idle end an inhibitor holds off now.
    int holdingCount() const;
    // The agent on connection id (of uid) sees an idle inhibitor hold (none:
    // no more). The session user's own claim about its own session: it holds
    // only the agent's logind session, and only when that is uid's (or uid is root), within the
    // same bound as logind's inhibitors (one budget per stretch of idleness).
    void agentHeld(ClientId id, uint uid, const std::optional<StateReport::Hold>& hold);

    // What agents do -------------------------------------------------------

    void agentConnected(ClientId id);
    // The agent's logind session, empty when it has none.
    void agentResolved(ClientId id, const QString& sessionId);
    void agentDisconnected(ClientId id);
    // The logind session id of an agent connection; empty when not known.
    QString sessionOf(ClientId id) const;
    // Whether the peer of uid may be the agent of the session read as
    // sessionId: its own session, or any for root (who may announce any user).
    bool mayBelongTo(const QString& sessionId, uint uid) const;
    // The session of an agent of uid that logind could not name from its pid:
    // claimed (the agent's XDG_SESSION_ID) when that is a governed session
    // the uid may belong to, else the uid's only governed session still open;
    // empty when neither names one.
    QString matchFor(uint uid, const QString& claimed) const;
    // The properties read of a session; nothing when it is not read.
    std::optional<login1::SessionProperties> propertiesOf(const QString& sessionId) const;

    // Policies ---------------------------------------------------------------

    // Every user's policy is read again (a policy set, a reload).
    void policiesChanged();
    // Those read longer ago than the time-to-live are read again.
    void refreshPolicies();
    // The policy to send an agent: the maximum less the seconds its governed
    // session had run when the agent connected (plus any extension), never below 1.
    Policy fromSessionStart(ClientId id, Policy policy) const;

    // Deadlines --------------------------------------------------------------

    // The soonest moment a rule has something to do; nothing when none has.
    std::optional<qint64> nextDeadlineMs() const;
    // Runs the rules whose time has come: warnings are logged, and the
    // sessions to end are returned (each once) for the caller to end.
    QList<Ending> due();
    // The soonest end the backstop will force, on the monotonic clock.
    std::optional<qint64> soonestForcedEndMs() const;
    // The governed sessions of user (empty: everyone's) still open, for the
    // caller to end now (a planned logoff past its grace); each is marked
    // ended, so the backstop does not end it again. Nothing with the backstop off.
    QList<Unattended> endSessionsOf(const QString& user);
    // The same for the users whom accepts (a group's members).
    QList<Unattended> endSessionsWhere(const std::function<bool(const QString& user)>& accepts);

    // The admin's view ---------------------------------------------------------

    // Governed sessions with no agent connected, by id.
    QList<Unattended> withoutAgent() const;

private:
    struct LogindSession
    {
        QString path;
        login1::SessionProperties properties;
        bool read = false; // properties known
        bool needsRead = false; // to be read (again)
        qint64 unreadSinceMs = 0;
        bool reportedUnreadable = false;
        qint64 noAgentSinceMs = 0;
        bool warnedNoAgent = false;
        bool ended = false;
        // Idle inhibitors of the session's uid, and whether they hold it off now.
        IdleHold hold;
        bool holding = false;
        // Since when LockedHint has been true as the service saw it (logind
        // keeps no such time); 0 while not locked.
        qint64 lockedSinceMs = 0;
        QString holdSource;
        QString holdWho;
        QString holdWhy;

        bool governed() const;
        // The last input as logind tells it: now while not idle.
        qint64 inputIdleSinceMs(qint64 now) const;
    };
    struct Agent
    {
        QString session;
        qint64 connectedMs = 0;
        uint uid = uint(-1);
        std::optional<StateReport::Hold> hold; // as the agent last reported
    };
    struct CachedPolicy
    {
        Policy policy;
        qint64 readMs = 0;
    };

    qint64 now() const { return m_clock.monotonicMSecs(); }
    // Holds that started or ran out since the last look become events.
    void updateHolds();
    // Held by logind's inhibitor of the session's uid, else by what its own agent reports.
    void refreshHeld(LogindSession& session);
    void refreshHeld(const QString& sessionId);
    void setHeld(LogindSession& session, const std::optional<StateReport::Hold>& hold);
    void noteLocked(LogindSession& session, bool locked);
    // The first idle inhibitor of uid; nullptr when it holds none.
    const login1::Inhibitor* inhibitorOf(uint uid) const;
    qint64 extensionMsOf(const QString& sessionId) const;
    Policy policyOf(const QString& user) const;
    // When the backstop ends the session, and why; nothing when it does not.
    std::optional<qint64> endOf(const LogindSession& session, QString* reason = nullptr,
        bool* byIdle = nullptr, bool* byLocked = nullptr) const;
    std::optional<qint64> noAgentWarningAt(const LogindSession& session) const;
    bool hasAgent(const QString& sessionId) const;
    QHash<QString, LogindSession>::iterator byPath(const QString& path);
    QHash<QString, LogindSession>::iterator forget(QHash<QString, LogindSession>::iterator session);

    const Clock& m_clock;
    PolicyOf m_policyOf;
    ExtensionOf m_extensionOf;
    const Options m_options;
    QHash<QString, LogindSession> m_sessions; // by logind id
    QList<login1::Inhibitor> m_inhibitors;
    QList<HoldEvent> m_holdEvents;
    QHash<QString, QString> m_idsByPath;
    QHash<ClientId, Agent> m_agents;
    QHash<QString, int> m_agentCounts; // by logind id: connected agents
    mutable QHash<QString, CachedPolicy> m_policies; // by user
    // Per uid: a reconnect loop must not flood the log with mapped and went-away lines.
    RateLimiter m_connectionLines { 5 };
};

} // namespace agent::linux_platform
