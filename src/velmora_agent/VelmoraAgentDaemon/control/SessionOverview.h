#pragma once

#include "ipc/control/ControlProtocol.h"
#include "ipc/control/SessionsReport.h"
#include "ipc/server/ServerIPC.h"
#include "schedule/LogoffSchedule.h"
#include "utils/Clock.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace agent::linux_platform {

class LogindSessions;
class PolicyStore;
class SessionAccess;
class SessionHandler;
class SessionRegistry;

// The admin's view of every session (velmora-agentctl sessions): who, in
// which state, idle how long, and when and why it will be ended at the
// soonest. It reads what the service already keeps (the registry, the
// agents' state reports, logind's properties, the policies, the extensions,
// the planned logoffs) and asks nobody: listing a thousand sessions costs no
// call to logind. The same rows give the metrics' counts and next end. The
// rows start as ControlReplies makes them; this adds what it knows.
class SessionOverview
{
public:
    // A forced end to come: when (monotonic ms) and why.
    struct End
    {
        qint64 atMs = 0;
        QString reason; // idle, max, plan, locked, shutdown
    };
    // Planned ends that concern a session of uid and user (plans, the
    // machine's shutdown).
    using PlannedEnds = std::function<QList<End>(qint64 uid, const QString& user)>;

    struct Counts
    {
        int active = 0;
        int idle = 0;
        int locked = 0;
        int noAgent = 0;
        int agents() const { return active + idle + locked; }
    };

    SessionOverview(const SessionRegistry& registry, const SessionHandler& sessions,
        const LogindSessions& logind, const PolicyStore& policies, const SessionAccess& access,
        const Clock& clock = Clock::instance());
    void setPlannedEnds(PlannedEnds plannedEnds) { m_plannedEnds = std::move(plannedEnds); }

    // The rows the query asks for: agent connections first, then the
    // governed sessions without one. Throws AgentError for a group that does
    // not exist.
    QList<control::SessionRow> rows(const control::SessionsQuery& query = {}) const;
    Counts counts() const;
    // The soonest forced end of any session, Unix seconds; none when none has one.
    std::optional<qint64> soonestEnd() const;

    // The planned logoffs that reach a session of uid and user, as ends to
    // come: as each plan's caller may reach it (a member's plan never ends a
    // session of uid 0).
    QList<End> planEnds(const QList<LogoffSchedule::Plan>& plans, qint64 uid, const QString& user) const;
    // The soonest of the candidates; a tie goes to the first given.
    static std::optional<End> soonest(const QList<End>& candidates);
    // Whether row passes the query's filters; member tells whether a user
    // is in the query's group.
    static bool matches(const control::SessionRow& row, const control::SessionsQuery& query,
        const std::function<bool(const QString& user)>& member);

private:
    // governed, when given: per row, whether logind still has its session.
    QList<control::SessionRow> allRows(QList<bool>* governed = nullptr) const;
    control::SessionRow agentRow(ServerIPC::ClientId id, qint64 nowMs, bool* governed) const;
    // Fills the forced end of a row from its candidates.
    void setEnd(control::SessionRow* row, QList<End> candidates, qint64 nowMs) const;
    QString utcAt(qint64 monotonicMs, qint64 nowMs) const;

    const SessionRegistry& m_registry;
    const SessionHandler& m_sessions;
    const LogindSessions& m_logind;
    const PolicyStore& m_policies;
    const SessionAccess& m_access; // whom a group holds
    const Clock& m_clock;
    PlannedEnds m_plannedEnds;
};

} // namespace agent::linux_platform
