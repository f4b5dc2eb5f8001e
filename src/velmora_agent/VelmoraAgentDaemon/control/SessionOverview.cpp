#include "control/SessionOverview.h"

#include "config/Config.h"
#include "control/ControlReplies.h"
#include "logind/LogindSessions.h"
#include "policy/PolicyStore.h"
#include "sessions/GroupTargets.h"
#include "sessions/SessionAccess.h"
#include "sessions/SessionHandler.h"
#include "sessions/SessionRegistry.h"
#include "utils/Errors.h"

#include <QScopeGuard>

namespace agent::linux_platform {

namespace {

    QString stateWord(StateReport::State state)
    {
        return StateReport::stateName(state);
    }

    // The idle limit's end: reason "locked" for a locked screen, whose
    // idle time counts on as well.
    void idleEnd(
        QList<SessionOverview::End>* candidates, qint64 idleLimit, const QString& state, qint64 idleSinceMs)
    {
        if (idleLimit <= 0 || (state != QLatin1String("idle") && state != QLatin1String("locked")))
            return;
        candidates->append({ idleSinceMs + idleLimit * 1000,
            state == QLatin1String("locked") ? QStringLiteral("locked") : QStringLiteral("idle") });
    }

    // Where the session is, as far as logind says.
    void setPlace(control::SessionRow* row, const std::optional<login1::SessionProperties>& properties)
    {
        if (!properties)
            return;
        row->remoteHost = properties->remoteHost;
        row->seat = properties->seat;
        row->display = properties->display;
    }

} // namespace

SessionOverview::SessionOverview(const SessionRegistry& registry, const SessionHandler& sessions,
    const LogindSessions& logind, const PolicyStore& policies, const SessionAccess& access,
    const Clock& clock)
    : m_registry(registry)
    , m_sessions(sessions)
    , m_logind(logind)
    , m_policies(policies)
    , m_access(access)
    , m_clock(clock)
{ }

std::optional<SessionOverview::End> SessionOverview::soonest(const QList<End>& candidates)
{
    std::optional<End> best;
    for (const End& end : candidates) {
        if (!best || end.atMs < best->atMs)
            best = end;
    }
    return best;
}

QList<SessionOverview::End> SessionOverview::planEnds(
    const QList<LogoffSchedule::Plan>& plans, qint64 uid, const QString& user) const
{
    const SessionAccess::Target target { uid_t(uid), user };
    const QDateTime now = m_clock.currentDateTime();
    const qint64 nowMs = m_clock.monotonicMSecs();
    QList<End> ends;
    for (const LogoffSchedule::Plan& plan : plans) {
        const bool targeted = plan.group.isEmpty() ? plan.user.isEmpty() || plan.user == user
                                                   : m_access.isMember(user, plan.group);
        if (targeted && m_access.reaches(plan.callerUid, control::Command::Logoff, target))
            ends.append({ nowMs + now.msecsTo(plan.at),
                plan.shutdown.isEmpty() ? QStringLiteral("plan") : QStringLiteral("shutdown") });
    }
    return ends;
}

bool SessionOverview::matches(const control::SessionRow& row, const control::SessionsQuery& query,
    const std::function<bool(const QString& user)>& member)
{
    if (!query.user.isEmpty() && row.user != query.user)
        return false;
    if (!query.state.isEmpty() && row.state != query.state)
        return false;
    if (query.endingWithin >= 0 && (!row.endsIn || *row.endsIn > query.endingWithin))
        return false;
    return query.group.isEmpty() || (!row.user.isEmpty() && member(row.user));
}

QString SessionOverview::utcAt(qint64 monotonicMs, qint64 nowMs) const
{
    return m_clock.currentDateTime().toUTC().addMSecs(monotonicMs - nowMs).toString(Qt::ISODate);
}

void SessionOverview::setEnd(control::SessionRow* row, QList<End> candidates, qint64 nowMs) const
{
    if (m_plannedEnds && !row->user.isEmpty())
        candidates += m_plannedEnds(row->uid, row->user);
    const std::optional<End> end = soonest(candidates);
    if (!end)
        return;
    row->endsAt = utcAt(end->atMs, nowMs);
    row->endsIn = qMax<qint64>(0, (end->atMs - nowMs + 999) / 1000);
    row->endReason = end->reason;
}

control::SessionRow SessionOverview::agentRow(ServerIPC::ClientId id, qint64 nowMs, bool* governed) const
{
    const SessionRegistry::Connection& session = *m_registry.find(id);
    control::SessionRow row = ControlReplies::sessionRow(id, session, nowMs);
    const std::optional<login1::SessionProperties> properties
        = row.logindSession.isEmpty() ? std::nullopt : m_logind.propertiesOf(row.logindSession);
    *governed = bool(properties);
    const SessionStates::Entry entry = m_sessions.states().of(id);
    row.state = stateWord(entry.state);
    qint64 idleSinceMs = entry.idleSinceMs;
    // An agent that cannot tell a locked screen: logind can.
    if (entry.state != StateReport::State::Locked && properties && properties->locked) {
        row.state = QStringLiteral("locked");
        if (entry.state == StateReport::State::Active)
            idleSinceMs = nowMs;
    }
    row.idleSeconds
        = qMax<qint64>(0, (nowMs - (row.state == QLatin1String("active") ? nowMs : idleSinceMs)) / 1000);
    if (entry.lockedSince.isValid())
        row.lockedSince = entry.lockedSince.toString(Qt::ISODate);
    // What the agent was told, counted from its connection: the agent ends
    // the session then, the backstop after its grace.
    const PolicyMessage policy = m_sessions.policyFor(id);
    QList<End> candidates;
    if (policy.maxSession && *policy.maxSession > 0)
        candidates.append({ session.connectedAtMs + *policy.maxSession * 1000, QStringLiteral("max") });
    idleEnd(&candidates, policy.idle.value_or(0), row.state, idleSinceMs);
    setEnd(&row, candidates, nowMs);
    const QString key = m_sessions.extensionKey(id);
    row.extensionsUsed = m_sessions.extensions().used(key);
    row.extensionsLeft = policy.extendsLeft;
    setPlace(&row, properties);
    return row;
}

QList<control::SessionRow> SessionOverview::allRows(QList<bool>* governed) const
{
    const qint64 nowMs = m_clock.monotonicMSecs();
    QList<control::SessionRow> rows;
    QList<bool> known;
    for (const ServerIPC::ClientId id : m_registry.ids()) {
        bool read = false;
        rows.append(agentRow(id, nowMs, &read));
        known.append(read);
    }
    const auto done = qScopeGuard([&] {
        if (governed)
            *governed = known;
    });
    const SessionExtensions::Allowance allowance { config().SESSION_EXTEND, config().SESSION_EXTEND_MAX };
    for (const SessionBook::Unattended& session : m_logind.withoutAgent()) {
        control::SessionRow row = ControlReplies::sessionRow(session);
        row.state = QStringLiteral("no-agent");
        // No agent reads the user's input here: logind's idle hint does.
        const std::optional<login1::SessionProperties> properties = m_logind.propertiesOf(session.id);
        qint64 idleSinceMs = nowMs;
        if (properties && properties->idle && properties->idleSinceUs > 0) {
            idleSinceMs = properties->idleSinceUs / 1000;
            row.idleSeconds = qMax<qint64>(0, (nowMs - idleSinceMs) / 1000);
        } else if (properties) {
            row.idleSeconds = 0;
        }
        const PolicyStore::Policy policy = m_policies.effective(session.user);
        QList<End> candidates;
        const qint64 added = m_sessions.extensions().added(session.id);
        if (policy.maxSession > 0)
            candidates.append(
                { nowMs + (policy.maxSession + added - session.seconds) * 1000, QStringLiteral("max") });
        if (properties && properties->idle)
            idleEnd(&candidates, policy.idle,
                properties->locked ? QStringLiteral("locked") : QStringLiteral("idle"), idleSinceMs);
        setEnd(&row, candidates, nowMs);
        row.extensionsUsed = m_sessions.extensions().used(session.id);
        if (allowance.seconds > 0 && policy.maxSession > 0)
            row.extensionsLeft = m_sessions.extensions().left(session.id, allowance);
        setPlace(&row, properties);
        rows.append(row);
        known.append(true);
    }
    return rows;
}

QList<control::SessionRow> SessionOverview::rows(const control::SessionsQuery& query) const
{
    if (!query.group.isEmpty())
        GroupTargets::checkExists(query.group);
    const auto member = [this, &query](const QString& user) { return m_access.isMember(user, query.group); };
    QList<control::SessionRow> rows = allRows();
    if (query.isEmpty())
        return rows;
    QList<control::SessionRow> matching;
    for (const control::SessionRow& row : rows) {
        if (matches(row, query, member))
            matching.append(row);
    }
    return matching;
}

SessionOverview::Counts SessionOverview::counts() const
{
    Counts counts;
    for (const control::SessionRow& row : allRows()) {
        if (row.state == QLatin1String("no-agent"))
            ++counts.noAgent;
        else if (row.user.isEmpty())
            continue; // an agent that announced no login is nobody's session yet
        else if (row.state == QLatin1String("idle"))
            ++counts.idle;
        else if (row.state == QLatin1String("locked"))
            ++counts.locked;
        else
            ++counts.active;
    }
    return counts;
}

std::optional<qint64> SessionOverview::soonestEnd() const
{
    std::optional<qint64> soonest;
    QList<bool> governed;
    const QList<control::SessionRow> rows = allRows(&governed);
    for (int i = 0; i < rows.size(); ++i) {
        const control::SessionRow& row = rows.at(i);
        // The sessions logind still has, as the backstop's gauge always
        // counted: one it ended is no end to come.
        if (!row.endsAt.isEmpty() && governed.at(i)) {
            const qint64 at = QDateTime::fromString(row.endsAt, Qt::ISODate).toSecsSinceEpoch();
            soonest = soonest ? qMin(*soonest, at) : at;
        }
    }
    return soonest;
}

} // namespace agent::linux_platform
