#pragma once

#include "ipc/server/ServerIPC.h"
#include "linux/login1/Login1.h"
#include "log/RateLimiter.h"
#include "policy/PolicyStore.h"
#include "utils/Clock.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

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
    };

    // A change logind announced (PropertiesChanged); absent fields did not change.
    struct Change
    {
        std::optional<bool> idle;
        std::optional<qint64> idleSinceUs;
        std::optional<QString> state;
        std::optional<bool> locked;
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
    // Paths of every session in the book.
    QStringList paths() const { return m_idsByPath.keys(); }
    // The id of the session read at path; empty when none is.
    QString readAt(const QString& path) const;
    // Logs, once per session, those unreadable for a minute.
    void reportUnreadable();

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
    struct Session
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

        bool governed() const;
    };
    struct Agent
    {
        QString session;
        qint64 connectedMs = 0;
    };
    struct CachedPolicy
    {
        Policy policy;
        qint64 readMs = 0;
    };

    qint64 now() const { return m_clock.monotonicMSecs(); }
    qint64 extensionMsOf(const QString& sessionId) const;
    Policy policyOf(const QString& user) const;
    // When the backstop ends the session, and why; nothing when it does not.
    std::optional<qint64> endOf(
        const Session& session, QString* reason = nullptr, bool* byIdle = nullptr) const;
    std::optional<qint64> noAgentWarningAt(const Session& session) const;
    bool hasAgent(const QString& sessionId) const;
    QHash<QString, Session>::iterator byPath(const QString& path);
    QHash<QString, Session>::iterator forget(QHash<QString, Session>::iterator session);

    const Clock& m_clock;
    PolicyOf m_policyOf;
    ExtensionOf m_extensionOf;
    const Options m_options;
    QHash<QString, Session> m_sessions; // by logind id
    QHash<QString, QString> m_idsByPath;
    QHash<ClientId, Agent> m_agents;
    QHash<QString, int> m_agentCounts; // by logind id: connected agents
    mutable QHash<QString, CachedPolicy> m_policies; // by user
    // Per uid: a reconnect loop must not flood the log with mapped and went-away lines.
    RateLimiter m_connectionLines { 5 };
};

} // namespace agent::linux_platform
