#pragma once

#include "ipc/server/ServerIPC.h"
#include "linux/login1/InhibitorWatch.h"
#include "log/RateLimiter.h"
#include "logind/SessionBook.h"
#include "policy/PolicyStore.h"
#include "records/AuditLog.h"
#include "sessions/SessionExtensions.h"

#include <QDBusObjectPath>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>
#include <sys/types.h>

class QDBusMessage;
class QDBusServiceWatcher;

namespace agent::linux_platform {

// The service's link to logind on the system bus, and nothing more: it turns
// logind's answers and signals into events of the session book, and does what
// the book decides (TerminateSession). Asynchronous calls only: a slow or
// absent logind never holds the service's event loop. Without logind it says
// so once and changes nothing.
//
// Session state comes from signals (SessionNew, SessionRemoved and, one match
// rule for every session object, PropertiesChanged); logind is listed at
// start, when it comes back and every relist interval (a missed signal is
// caught then); a session is read when it appears, when a signal says a
// property changed without its value, and again at each check while a read
// failed. One timer waits for the book's soonest deadline.
class LogindSessions : public QObject
{
    Q_OBJECT

public:
    using ClientId = ServerIPC::ClientId;

    struct Options
    {
        SessionBook::Options book;
        // How often failed reads are retried and an absent logind is asked again.
        int checkIntervalMs = 5000;
        // How often logind's whole list is read again.
        int relistIntervalMs = 30000;
    };

    LogindSessions(const PolicyStore& policies, const Options& options, QObject* parent = nullptr);
    // The audit trail: every session the backstop ends.
    void setAudit(AuditLog* audit) { m_audit = audit; }
    ~LogindSessions() override;

    // Connects to the system bus, lists the sessions and starts the checks;
    // the answers come later through the event loop.
    void start();

    // An agent connection of uid: its session is looked up by its pid
    // (GetSessionByPID); a session of another uid is not taken. Where the
    // pid names none, the agent's claim (agentClaims) or the uid's only
    // governed session is (SessionBook::matchFor), once logind's list is read.
    void agentConnected(ClientId id, pid_t pid, uint uid);
    // The agent says which logind session it runs in (its XDG_SESSION_ID).
    // Weighed only where its pid names no session; an agent already left
    // without one is matched again with it.
    void agentClaims(ClientId id, const QString& sessionId);
    void agentDisconnected(ClientId id);
    // The agent reported an idle inhibitor that it sees holding, or none any
    // more (REQ_STATE's hold): the backstop applies it to the agent's own
    // session within the same bound as logind's.
    void agentHold(ClientId id, const std::optional<StateReport::Hold>& hold);
    // Runs then once the agent's session is known or cannot be known (no
    // logind, no answer in time): at once when that is already so.
    void whenResolved(ClientId id, std::function<void()> then);
    // The policy to send an agent, counted from its session's start.
    PolicyStore::Policy fromSessionStart(ClientId id, PolicyStore::Policy policy) const;
    // The uid and start of a session read from logind; nothing when unknown.
    std::optional<SessionExtensions::Identity> identityOf(const QString& sessionId) const;
    // The backstop ends sessions now: it is on and logind answers. Time given
    // to an agent whose session is not known would then not be honoured.
    bool backstopActive() const { return m_options.book.backstop && m_available; }
    // Where the time added to each session is kept: the backstop follows it,
    // and entries of sessions logind no longer has are dropped.
    void setExtensions(SessionExtensions* extensions);
    QList<SessionBook::Unattended> withoutAgent() const { return m_book.withoutAgent(); }
    // What logind said of a session; nothing when it is not read.
    std::optional<login1::SessionProperties> propertiesOf(const QString& sessionId) const
    {
        return m_book.propertiesOf(sessionId);
    }
    // A policy was set or reloaded: every deadline is computed again.
    void policiesChanged();
    // Time was added to a session's maximum: the backstop's end moves too.
    void extensionsChanged() { rearm(); }
    // Ends (TerminateSession) the governed sessions of user (empty: everyone)
    // still open; those it ends. Nothing with the backstop off.
    QList<SessionBook::Unattended> endSessionsOf(const QString& user);
    // The same for the users whom accepts (a group's members).
    QList<SessionBook::Unattended> endSessionsWhere(const std::function<bool(const QString& user)>& accepts);
    // The soonest moment (CLOCK_MONOTONIC, ms) the backstop will end a session.
    std::optional<qint64> soonestForcedEndMs() const { return m_book.soonestForcedEndMs(); }
    // Governed sessions whose idle end an idle inhibitor holds off now.
    int heldCount() const { return m_book.holdingCount(); }

Q_SIGNALS:
    // A session or an agent's session came or went: the counts may differ.
    void changed();
    void backstopEnded(bool idle);
    // An agent connection's logind session is known (empty: it is in none
    // the service can tell), before whatever waited for it (whenResolved) runs.
    void agentResolved(agent::ServerIPC::ClientId id, const QString& logindSession);
    // The backstop ended a session locked for longer than SESSION_MAX_LOCKED.
    void backstopEndedLocked();

private:
    struct Pending
    {
        uint uid = 0;
        bool resolved = false;
        QString claimed; // the agent's XDG_SESSION_ID
        QList<std::function<void()>> waiting;
    };

    void listSessions(bool readAll = false);
    // id: the session's logind id when known (a failed read keeps it in the
    // book to be retried); done gets the id read, empty when none was.
    void readSession(
        const QString& path, const QString& id = {}, std::function<void(const QString&)> done = {});
    void resolve(ClientId id, const QString& sessionId);
    // The pid named sessionId: taken when the uid may belong to it, else the
    // agent is matched another way.
    void resolveFromPid(ClientId id, const QString& sessionId);
    // Matches the agent by its claim or its uid once logind's list is read
    // (at once, or when the list and the reads it started have answered).
    void matchLater(ClientId id);
    void matchWaiting();
    // Matches the agent by its claim or its uid with the list as it is.
    void matchNow(ClientId id);
    void sessionRead(const QString& path, const login1::SessionProperties& properties);
    void check();
    // The deadline timer set again for the book's soonest deadline, and
    // changed() said.
    void rearm();
    void armDeadline();
    void onDeadline();
    void terminate(const QString& sessionId);
    void unavailable(const QString& reason);
    // Holds that started or whose bound ran out: logged and recorded.
    void publishHolds();
    // The completion of an asynchronous call on the system bus.
    void callAsync(const QDBusMessage& message, int timeoutMs, std::function<void(const QDBusMessage&)> done);

private Q_SLOTS:
    void onSessionNew(const QString& id, const QDBusObjectPath& path);
    void onSessionRemoved(const QString& id, const QDBusObjectPath& path);
    void onPropertiesChanged(const QDBusMessage& message);
    void onLogindStarted();

private:
    const PolicyStore& m_policies;
    const Options m_options;
    SessionBook m_book;
    login1::InhibitorWatch m_inhibitors;
    AuditLog* m_audit = nullptr;
    SessionExtensions* m_extensions = nullptr;
    QTimer m_check;
    QTimer m_deadline;
    qint64 m_listedAtMs = 0;
    QDBusServiceWatcher* m_watcher = nullptr;
    bool m_available = false; // ListSessions has answered
    bool m_warned = false;
    bool m_listing = false;
    QSet<QString> m_reading; // paths with a read in flight
    QSet<QString> m_removedWhileReading;
    QHash<pid_t, QList<ClientId>> m_lookups; // GetSessionByPID in flight, by pid
    QHash<ClientId, Pending> m_agents;
    QList<ClientId> m_toMatch; // agents waiting for the list to be read
    // Per uid: a pid reused by a process of another uid must not flood the log.
    RateLimiter m_matchLines { 5 };
};

} // namespace agent::linux_platform
