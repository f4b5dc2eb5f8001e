#pragma once

#include "ipc/server/ServerIPC.h"
#include "schedule/LogoffSchedule.h"
#include "sessions/SessionAccess.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <optional>

namespace agent::control {
struct Request;
} // namespace agent::control

namespace agent::linux_platform {

class AuditLog;
class LogindSessions;
class SessionRegistry;
class SessionHandler;

// Carries out the planned logoffs the schedule keeps: the warnings at their
// stages (and the ones in force to a session that logs in meanwhile), the
// logoff at the time, then, past the grace, the end through logind of the
// target's sessions still there; closes new logins (NOLOGIN_FILE) while a
// plan asks for it. One timer, armed for the next thing to do (never longer
// than a minute, and again at once when the wall clock is set); time comes
// from agent::Clock. What fell due while the service was down waits until
// the agents have had a moment to connect again after the start, and a
// logoff carried out then also reaches the target sessions that log in
// during a second such moment.
class PlannedLogoffs : public QObject
{
    Q_OBJECT

public:
    using ClientId = ServerIPC::ClientId;

    struct Options
    {
        QString schedulePath; // empty: plans kept in memory only
        QString nologinPath; // empty: logins are never closed
        bool backstop = true; // sessions still there after the grace are ended
        qint64 graceSeconds = 60;
        // After the start: how long agents are given to connect again before
        // what fell due is carried out, and how long after that a late
        // logoff still reaches a target session that logs in.
        qint64 reconnectMs = 10000;
    };

    struct Cancelled
    {
        LogoffSchedule::Plan plan;
        int reached = 0; // sessions told
        int skipped = 0;
    };

    // Every step reaches what its plan's caller may reach (access), as when
    // the caller sent it at once.
    PlannedLogoffs(SessionHandler& sessions, const SessionRegistry& registry, LogindSessions& logind,
        AuditLog& audit, const SessionAccess& access, const Options& options, QObject* parent = nullptr);
    ~PlannedLogoffs() override;

    // Reads the kept plans, removes a stale nologin file of ours and arms the
    // timer: what fell due while the service was down is carried out once
    // the agents have had Options::reconnectMs to connect again.
    void start();

    // A planned logoff from the admin's request; the plan as kept (with its
    // id). Stages earlier than now are dropped (into *dropped, longest
    // first); when every stage asked for is dropped, one warning goes out at
    // once. Throws AgentError when it cannot be kept.
    // shutdown: the kind of the machine's scheduled shutdown the plan follows.
    LogoffSchedule::Plan plan(const control::Request& request, qint64 callerUid,
        QList<qint64>* dropped = nullptr, const QString& shutdown = {});
    std::optional<LogoffSchedule::Plan> find(const QString& id) const;
    // Cancels a plan and tells its targets, as far as the canceller reaches
    // them; nothing for an unknown id.
    std::optional<Cancelled> cancel(const QString& id, qint64 callerUid);
    const QList<LogoffSchedule::Plan>& plans() const { return m_schedule.plans(); }
    // Why the schedule file was kept aside at start; empty when it was read.
    QString unreadableNote() const { return m_schedule.unreadableNote(); }

    // The machine's scheduled shutdown (logind), as a planned logoff of
    // everyone at its time with these stages and the wall message as the
    // admin's words; kept like any plan, so a restart that finds the same
    // shutdown keeps the stages left. Another time replaces the plan.
    void followShutdown(
        const QString& kind, const QDateTime& at, const QString& wall, const QList<qint64>& stages);
    // logind no longer has a shutdown scheduled: its plan is cancelled, and
    // the users told.
    void shutdownCancelled();

    // The next time the clock reads hour:minute, today or tomorrow (local time).
    static QDateTime nextClockTime(const QDateTime& now, int hour, int minute);

Q_SIGNALS:
    // A plan's logoff went to this many sessions, or the grace's end ended so
    // many more that no logoff had reached.
    void sessionsLoggedOff(int sessions);

private:
    // A logoff sent; the end through logind comes at endAt.
    struct PendingEnd
    {
        LogoffSchedule::Plan plan;
        QDateTime endAt;
        QSet<QString> loggedOff; // logind sessions the logoff reached
    };

    // A logoff carried out late (it fell due while the service was down):
    // target sessions that log in until `until` are sent it too.
    struct LateLogoff
    {
        LogoffSchedule::Plan plan;
        QDateTime until;
    };

    QDateTime now() const;
    void watchClockChanges();
    // Steps due before this wait (see start()); invalid when none waits.
    QDateTime heldBefore(const QDateTime& t) const;
    qint64 secondsUntil(const QDateTime& at) const;
    void onTimer();
    void rearm();
    void carryOut(const LogoffSchedule::Due& due, bool atStart);
    void warn(const LogoffSchedule::Due& due);
    void logoff(const LogoffSchedule::Due& due);
    void endRemaining(const PendingEnd& pending);
    // The sessions the plan's step reaches on its caller's word: the user's,
    // or the group's members' as they are now (nobody for a group gone since).
    SessionAccess::Targets targetsOf(
        qint64 callerUid, control::Command command, const LogoffSchedule::Plan& plan) const;
    // Whether the plan reaches a session that just logged in as user.
    bool reaches(qint64 callerUid, const LogoffSchedule::Plan& plan, ClientId id, const QString& user) const;
    // A session that just logged in hears the warnings in force.
    void onLoggedIn(ClientId id, const QString& user);
    // Writes or removes the nologin file as the plans now ask.
    void updateNologin();
    bool nologinIsOurs() const;
    void removeNologin();

    SessionHandler& m_sessions;
    const SessionRegistry& m_registry;
    LogindSessions& m_logind;
    AuditLog& m_audit;
    const SessionAccess& m_access;
    const Options m_options;
    LogoffSchedule m_schedule;
    QList<PendingEnd> m_pendingEnds;
    QList<LateLogoff> m_lateLogoffs;
    QTimer m_timer;
    bool m_nologinWritten = false;
    QDateTime m_startedAt; // UTC; invalid before start()
    QDateTime m_holdUntil; // nothing is carried out before (UTC)
    bool m_recordFailing = false; // the last steps could not be recorded
    int m_clockFd = -1; // a timerfd that fires when the wall clock is set
};

} // namespace agent::linux_platform
