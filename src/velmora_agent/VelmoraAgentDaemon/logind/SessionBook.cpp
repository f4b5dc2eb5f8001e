/*
 * Works out, from what logind and the agents report, which sessions have to be ended, warned about
 * or counted as held. Sessions are stored by logind id, with a second index from object path to
 * id, because some events name only the path. A read, a property change, an inhibitor list or an
 * agent's hold first updates the session's fields and then goes through updateHolds(), which turns
 * a change of hold into an event. endOf() alone computes when and why a session ends;
 * nextDeadlineMs(), soonestForcedEndMs() and due() all ask it, so the timer and the ending cannot
 * disagree. Policies are cached per user and age out only through refreshPolicies().
 */
#include "logind/SessionBook.h"

#include "log/Logger.h"

#include <QSet>
#include <algorithm>
#include <utility>

namespace agent::linux_platform {

namespace {

    constexpr qint64 kMsPerSecond = 1000;

    // Converts logind's microsecond timestamps to the book's milliseconds. The division drops the
    // remainder: 1 234 567 us becomes 1234 ms.
    qint64 toMs(qint64 us)
    {
        return us / 1000;
    }

    // Keeps the smaller of two optional moments. An empty candidate means the rule has no deadline
    // and leaves soonest as it is, so callers can pass a rule's result without testing it.
    void earliest(std::optional<qint64>& soonest, std::optional<qint64> candidate)
    {
        if (candidate && (!soonest || *candidate < *soonest))
            soonest = candidate;
    }

} // namespace

// Decides whether the rules apply at all: only a session already read, of class user, on x11 or
// wayland, and not root's. A text console or a greeter fails the test and is never ended or warned
// about. uint(-1) is the value that stands for no uid.
bool SessionBook::LogindSession::governed() const
{
    const login1::SessionProperties& p = properties;
    return read && p.sessionClass == QLatin1String("user")
        && (p.type == QLatin1String("x11") || p.type == QLatin1String("wayland")) && p.uid != 0
        && p.uid != uint(-1);
}

qint64 SessionBook::LogindSession::inputIdleSinceMs(qint64 now) const
{
    // An idle session without a usable timestamp also gets now, so its idle time counts as zero
    // instead of reaching back to the clock's origin.
    return properties.idle && properties.idleSinceUs > 0 ? toMs(properties.idleSinceUs) : now;
}

// The clock is kept by reference and has to outlive the book. policyOf is called later, whenever a
// user's policy is not in the cache.
SessionBook::SessionBook(const Clock& clock, PolicyOf policyOf, const Options& options)
    : m_clock(clock)
    , m_policyOf(std::move(policyOf))
    , m_options(options)
{ }

void SessionBook::sessionRead(const QString& path, const login1::SessionProperties& properties)
{
    // Has to be asked before operator[] below, which inserts the entry and would make every
    // session look known.
    const bool isNew = !m_sessions.contains(properties.id);
    LogindSession& session = m_sessions[properties.id];
    session.path = path;
    m_idsByPath.insert(path, properties.id);
    session.properties = properties;
    session.read = true;
    session.needsRead = false;
    session.unreadSinceMs = 0;
    // Set up once per session. A later read leaves the no-agent time, the hold's state and the
    // ended and warned marks alone, so reading again cannot restart a warning or allow a second
    // ending.
    if (isNew) {
        session.noAgentSinceMs = now();
        session.hold = IdleHold(m_clock, m_options.idleInhibitMaxSeconds);
    }
    // The lock time is noted from the read value too, so a session that was already locked when
    // first read is measured from that read on.
    noteLocked(session, properties.locked);
    refreshHeld(session);
    updateHolds();
}

void SessionBook::sessionUnreadable(const QString& id, const QString& path)
{
    // The entry is created even though nothing is known of the session yet, because unread() can
    // only return what is in the book. If it was read before, read stays true and the old
    // properties go on being applied until a new read succeeds.
    const bool isNew = !m_sessions.contains(id);
    LogindSession& session = m_sessions[id];
    session.path = path;
    m_idsByPath.insert(path, id);
    session.properties.id = id;
    // Only the first failure in a row sets the time. With failures at 5 s, 10 s and 15 s it stays
    // at 5 s, which lets reportUnreadable() measure the whole stretch.
    if (!session.needsRead)
        session.unreadSinceMs = now();
    session.needsRead = true;
    if (isNew) {
        session.noAgentSinceMs = now();
        session.hold = IdleHold(m_clock, m_options.idleInhibitMaxSeconds);
    }
}

void SessionBook::sessionRemoved(const QString& id)
{
    const auto it = m_sessions.find(id);
    if (it != m_sessions.end())
        forget(it);
}

void SessionBook::sessionVanished(const QString& path)
{
    const auto it = byPath(path);
    if (it != m_sessions.end())
        forget(it);
}

void SessionBook::sessionChanged(const QString& path, const Change& change)
{
    const auto it = byPath(path);
    // A change for a path not in the book is dropped; the values arrive with the session's first
    // read instead.
    if (it == m_sessions.end())
        return;
    login1::SessionProperties& p = it->properties;
    if (change.idle)
        p.idle = *change.idle;
    if (change.idleSinceUs)
        p.idleSinceUs = *change.idleSinceUs;
    if (change.state)
        p.state = *change.state;
    if (change.locked) {
        // noteLocked() runs only when the lock state was part of the change, so an idle or state
        // change leaves the time of locking untouched.
        p.locked = *change.locked;
        noteLocked(*it, *change.locked);
    }
    updateHolds();
}

void SessionBook::inhibitorsListed(const QList<login1::Inhibitor>& inhibitors)
{
    m_inhibitors.clear();
    for (const login1::Inhibitor& inhibitor : inhibitors) {
        if (inhibitor.inhibitsIdle())
            m_inhibitors.append(inhibitor);
    }
    // Every session is looked at, not just those of the listed uids: a uid missing from the new
    // list must lose the hold it had.
    for (LogindSession& session : m_sessions)
        refreshHeld(session);
    updateHolds();
}

void SessionBook::agentHeld(ClientId id, uint uid, const std::optional<StateReport::Hold>& hold)
{
    const auto agent = m_agents.find(id);
    if (agent == m_agents.end())
        return;
    // The uid is stored with each report because refreshHeld() compares it with the session's
    // owner. Until the first report it is uint(-1), which matches no governed session.
    agent->uid = uid;
    agent->hold = hold;
    refreshHeld(agent->session);
    updateHolds();
}

void SessionBook::refreshHeld(const QString& sessionId)
{
    const auto session = m_sessions.find(sessionId);
    if (!sessionId.isEmpty() && session != m_sessions.end())
        refreshHeld(*session);
}

// Worked out afresh from the current inhibitors and agent reports, so it gives the same result
// whichever of the two changed first. An unread session has no known uid to compare and counts as
// not held.
void SessionBook::refreshHeld(LogindSession& session)
{
    if (!session.read) {
        setHeld(session, std::nullopt);
        return;
    }
    const uint uid = session.properties.uid;
    if (const login1::Inhibitor* inhibitor = inhibitorOf(uid)) {
        setHeld(session, StateReport::Hold { QStringLiteral("logind"), inhibitor->who, inhibitor->why });
        return;
    }
    // Only the agent in the session speaks for it, and only as its user (or
    // root, who may take a logind inhibitor for anyone anyway).
    for (const Agent& agent : std::as_const(m_agents)) {
        if (agent.hold && agent.session == session.properties.id && (agent.uid == uid || agent.uid == 0)) {
            setHeld(session, agent.hold);
            return;
        }
    }
    setHeld(session, std::nullopt);
}

const login1::Inhibitor* SessionBook::inhibitorOf(uint uid) const
{
    for (const login1::Inhibitor& inhibitor : m_inhibitors) {
        if (inhibitor.uid == uid)
            return &inhibitor;
    }
    return nullptr;
}

// Keeps the first moment of a locked stretch. A repeated true does not move it, otherwise each new
// read would push the locked limit further away; an unlock sets it to 0 and the next lock starts
// again.
void SessionBook::noteLocked(LogindSession& session, bool locked)
{
    if (!locked)
        session.lockedSinceMs = 0;
    else if (session.lockedSinceMs == 0)
        session.lockedSinceMs = now();
}

void SessionBook::setHeld(LogindSession& session, const std::optional<StateReport::Hold>& hold)
{
    session.hold.setHeld(hold.has_value(), session.inputIdleSinceMs(now()));
    // On release the three texts stay as they were, since updateHolds() also copies them into the
    // event for a bound that ran out.
    if (hold) {
        session.holdSource = hold->source;
        session.holdWho = hold->who;
        session.holdWhy = hold->why;
    }
}

// Compares each session's present hold with the one seen last and records the difference. It has
// to run after anything that can change a hold, or the event is recorded late.
void SessionBook::updateHolds()
{
    const qint64 t = now();
    for (LogindSession& session : m_sessions) {
        const login1::SessionProperties& p = session.properties;
        // Only an idle end that would run is held off: a session that is not
        // idle, has no idle limit or is not the backstop's has none.
        const bool holding = m_options.backstop && session.governed() && !session.ended && p.idle
            && policyOf(p.user).idle > 0 && session.hold.holding(session.inputIdleSinceMs(t));
        // Without a change nothing is recorded, so one hold gives one start event however often
        // this is called.
        if (holding == session.holding)
            continue;
        session.holding = holding;
        // Stopped holding: released, the user came back, or the bound ran out.
        const std::optional<qint64> boundEnd = session.hold.boundEndsAtMs(session.inputIdleSinceMs(t));
        // Of the three cases only the last becomes an event, and a bound ending exactly at t
        // counts as run out. When the user came back p.idle is false, and holding is cleared
        // without an event.
        const bool ranOut = p.idle && boundEnd && *boundEnd <= t;
        if (holding || ranOut)
            m_holdEvents.append(HoldEvent {
                p.id, p.user, p.uid, holding, session.holdSource, session.holdWho, session.holdWhy });
    }
}

int SessionBook::holdingCount() const
{
    int count = 0;
    for (const LogindSession& session : m_sessions)
        count += session.holding ? 1 : 0;
    return count;
}

// If the book has sessions 1 and 2 and logind lists 2 and 3, session 1 is forgotten and the path
// of 3 is returned. An unread session counts as known here; unread() covers it.
QStringList SessionBook::listed(const QList<login1::SessionEntry>& sessions)
{
    QSet<QString> present;
    QStringList unknown;
    for (const login1::SessionEntry& entry : sessions) {
        present.insert(entry.id);
        if (!m_sessions.contains(entry.id))
            unknown.append(entry.path);
    }
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        // forget() returns the iterator after the erased entry, so the loop must not advance it
        // again.
        if (!present.contains(it.key()))
            it = forget(it);
        else
            ++it;
    }
    return unknown;
}

QList<login1::SessionEntry> SessionBook::unread() const
{
    QList<login1::SessionEntry> sessions;
    for (const LogindSession& session : m_sessions) {
        if (!session.needsRead)
            continue;
        login1::SessionEntry entry;
        entry.id = session.properties.id;
        entry.path = session.path;
        sessions.append(entry);
    }
    return sessions;
}

// Also gives the id when a later read has failed, because the properties from the earlier one
// still stand.
QString SessionBook::readAt(const QString& path) const
{
    const QString id = m_idsByPath.value(path);
    const auto session = m_sessions.constFind(id);
    return session != m_sessions.constEnd() && session->read ? id : QString();
}

void SessionBook::reportUnreadable()
{
    const qint64 t = now();
    for (LogindSession& session : m_sessions) {
        if (!session.needsRead || session.reportedUnreadable
            || t - session.unreadSinceMs < m_options.unreadableReportSeconds * kMsPerSecond)
            continue;
        session.reportedUnreadable = true;
        logger.warn(QStringLiteral("logind session {} could not be read for {} s; the service keeps trying"),
            session.properties.id, (t - session.unreadSinceMs) / kMsPerSecond);
    }
}

void SessionBook::agentConnected(ClientId id)
{
    // The moment of connecting is fixed here and not when the session becomes known:
    // fromSessionStart() measures from it, however long the lookup takes.
    m_agents.insert(id, Agent { QString(), now(), uint(-1), std::nullopt });
}

void SessionBook::agentResolved(ClientId id, const QString& sessionId)
{
    const auto agent = m_agents.find(id);
    if (agent == m_agents.end())
        return;
    // The old session's count is lowered before the new one's is raised, so resolving an agent to
    // the same session again leaves the count unchanged. Entries that reach zero are removed.
    if (!agent->session.isEmpty() && --m_agentCounts[agent->session] <= 0)
        m_agentCounts.remove(agent->session);
    const QString before = std::exchange(agent->session, sessionId);
    if (!sessionId.isEmpty())
        ++m_agentCounts[sessionId];
    // A hold follows its agent: the session it left may lose it and the new one may gain it.
    // Either id may be empty, which refreshHeld() ignores.
    if (agent->hold) {
        refreshHeld(before);
        refreshHeld(sessionId);
        updateHolds();
    }
    // From here on it is only about the log line, written for governed sessions alone.
    const auto session = m_sessions.constFind(sessionId);
    if (sessionId.isEmpty() || session == m_sessions.constEnd() || !session->governed())
        return;
    const login1::SessionProperties& p = session->properties;
    m_connectionLines.info(QStringLiteral("uid %1").arg(p.uid),
        format(QStringLiteral("Session {} belongs to logind session {} of user {}, started {} s ago"), id,
            sessionId, p.user, (agent->connectedMs - toMs(p.startUs)) / kMsPerSecond));
}

void SessionBook::agentDisconnected(ClientId id)
{
    const auto agent = m_agents.constFind(id);
    if (agent == m_agents.constEnd())
        return;
    // Copied before the erase, which destroys the agent entry they are read from.
    const QString sessionId = agent->session;
    const bool held = agent->hold.has_value();
    m_agents.erase(agent);
    if (!sessionId.isEmpty() && --m_agentCounts[sessionId] <= 0)
        m_agentCounts.remove(sessionId);
    // Its word goes with it: the backstop applies logind's inhibitors alone again.
    if (held) {
        refreshHeld(sessionId);
        updateHolds();
    }
    const auto session = m_sessions.find(sessionId);
    if (sessionId.isEmpty() || session == m_sessions.end() || !session->governed())
        return;
    m_connectionLines.info(QStringLiteral("uid %1").arg(session->properties.uid),
        format(QStringLiteral("The agent of logind session {} (user {}) went away, session {}"), sessionId,
            session->properties.user, id));
    // The waiting time starts again only when the last agent has left; with two agents on one
    // session the first to go changes nothing. warnedNoAgent is not cleared, so a session that was
    // already reported is not reported again.
    if (!hasAgent(sessionId))
        session->noAgentSinceMs = now();
}

QString SessionBook::sessionOf(ClientId id) const
{
    const auto agent = m_agents.constFind(id);
    return agent == m_agents.constEnd() ? QString() : agent->session;
}

bool SessionBook::mayBelongTo(const QString& sessionId, uint uid) const
{
    const auto session = m_sessions.constFind(sessionId);
    return session != m_sessions.constEnd() && session->read && (uid == 0 || session->properties.uid == uid);
}

QString SessionBook::matchFor(uint uid, const QString& claimed) const
{
    // A session marked ended or already closing is no candidate, so a new agent is not tied to one
    // on its way out.
    const auto open = [](const LogindSession& session) {
        return session.governed() && !session.ended && session.properties.state != QLatin1String("closing");
    };
    // The claim is only a hint: it must name an open governed session that the uid may belong to,
    // otherwise it is ignored and the search below decides. For uid 1000 with sessions 3 and 5
    // open and no usable claim the result is empty; once 3 is closing it is 5.
    const auto named = m_sessions.constFind(claimed);
    if (!claimed.isEmpty() && named != m_sessions.constEnd() && open(*named) && mayBelongTo(claimed, uid))
        return claimed;
    // Root has no governed session of its own to be the only one.
    QString only;
    for (const LogindSession& session : m_sessions) {
        if (uid == 0 || !open(session) || session.properties.uid != uid)
            continue;
        if (!only.isEmpty())
            return {}; // two or more: which one is not for the service to guess
        only = session.properties.id;
    }
    return only;
}

std::optional<login1::SessionProperties> SessionBook::propertiesOf(const QString& sessionId) const
{
    const auto session = m_sessions.constFind(sessionId);
    if (session == m_sessions.constEnd() || !session->read)
        return std::nullopt;
    return session->properties;
}

void SessionBook::policiesChanged()
{
    // Emptying the cache is enough, since policyOf() fetches each user's policy again on its next
    // use.
    m_policies.clear();
}

void SessionBook::refreshPolicies()
{
    const qint64 t = now();
    for (auto it = m_policies.begin(); it != m_policies.end();) {
        // Expired entries are only dropped here. policyOf() does not check an entry's age, so
        // without this call an old policy would go on being used.
        if (t - it->readMs >= m_options.policyTtlSeconds * kMsPerSecond)
            it = m_policies.erase(it);
        else
            ++it;
    }
}

// The cache is mutable so that const methods such as endOf() can fill it. One lookup then serves
// all the sessions of a user.
SessionBook::Policy SessionBook::policyOf(const QString& user) const
{
    const auto cached = m_policies.constFind(user);
    if (cached != m_policies.constEnd())
        return cached->policy;
    const Policy policy = m_policyOf(user);
    m_policies.insert(user, CachedPolicy { policy, now() });
    return policy;
}

SessionBook::Policy SessionBook::fromSessionStart(ClientId id, Policy policy) const
{
    // A maximum of 0 or less means no limit and must pass through unchanged; the floor of 1 below
    // would turn it into a limit of one second.
    if (policy.maxSession <= 0)
        return policy;
    const auto agent = m_agents.constFind(id);
    if (agent == m_agents.constEnd() || agent->session.isEmpty())
        return policy;
    const auto session = m_sessions.constFind(agent->session);
    // A session whose start logind did not give is measured by the agent alone.
    if (session == m_sessions.constEnd() || !session->governed() || session->properties.startUs <= 0)
        return policy;
    // Measured up to the moment the agent connected, not up to now, so a policy sent again later
    // is shortened by the same amount. With a maximum of 28800 s and an agent that connected 3600
    // s after the session's start, it is sent 25200 s.
    const qint64 ran
        = std::max<qint64>(0, (agent->connectedMs - toMs(session->properties.startUs)) / kMsPerSecond);
    // Time added to the maximum is in the policy already (the caller's
    // extensions); extensionMsOf() moves only the backstop's end.
    policy.maxSession = std::max<qint64>(1, policy.maxSession - ran);
    return policy;
}

// Computes the end for each limit that is set and returns the earliest, grace included. The out
// parameters matter only when a moment is returned: byIdle is written even if no limit applies,
// and byLocked is written only when it is true, so callers set it to false first.
std::optional<qint64> SessionBook::endOf(
    const LogindSession& session, QString* reason, bool* byIdle, bool* byLocked) const
{
    const login1::SessionProperties& p = session.properties;
    if (!m_options.backstop || !session.governed() || session.ended || p.state == QLatin1String("closing"))
        return std::nullopt;
    const Policy policy = policyOf(p.user);
    const qint64 grace = m_options.graceSeconds * kMsPerSecond;
    std::optional<qint64> maxEnd;
    std::optional<qint64> idleEnd;
    // Started at 10 000 ms with a maximum of 3600 s, 600 s added and a grace of 60 s, the session
    // ends at 4 270 000 ms. An unknown start gives no end, because 0 would count from the clock's
    // origin.
    if (policy.maxSession > 0 && p.startUs > 0)
        maxEnd = toMs(p.startUs) + policy.maxSession * kMsPerSecond + extensionMsOf(p.id) + grace;
    // An idle inhibitor holds the idle time off, within its bound.
    const qint64 idleSinceMs = session.hold.idleSinceMs(session.inputIdleSinceMs(now()));
    // The tests on p.idle and the timestamp matter: without them the idle time would start at now,
    // and the deadline would move on at each call.
    if (policy.idle > 0 && p.idle && p.idleSinceUs > 0)
        idleEnd = idleSinceMs + policy.idle * kMsPerSecond + grace;
    // A session locked for longer than its limit (SESSION_MAX_LOCKED).
    std::optional<qint64> lockedEnd;
    if (policy.maxLocked > 0 && p.locked && session.lockedSinceMs > 0)
        lockedEnd = session.lockedSinceMs + policy.maxLocked * kMsPerSecond + grace;
    // The locked limit must be strictly earlier than the others that are set; on a tie the maximum
    // or the idle limit is given as the reason.
    if (lockedEnd && (!maxEnd || *lockedEnd < *maxEnd) && (!idleEnd || *lockedEnd < *idleEnd)) {
        if (byIdle)
            *byIdle = false;
        if (byLocked)
            *byLocked = true;
        if (reason)
            *reason = QStringLiteral("locked for %1 s, locked limit %2 s")
                          .arg((now() - session.lockedSinceMs) / kMsPerSecond)
                          .arg(policy.maxLocked);
        return lockedEnd;
    }
    // The maximum wins a tie: it is the reason that cannot be argued with.
    const bool byMaximum = maxEnd && (!idleEnd || *maxEnd <= *idleEnd);
    if (byIdle)
        *byIdle = !byMaximum;
    if (reason && byMaximum) {
        // The added time is included in the maximum that is logged. In the example above that is
        // 4200 s, passed 60 s ago when the session ends, which is the grace.
        const qint64 maximum = policy.maxSession + extensionMsOf(p.id) / kMsPerSecond;
        *reason = QStringLiteral("maximum session of %1 s passed %2 s ago")
                      .arg(maximum)
                      .arg((now() - toMs(p.startUs)) / kMsPerSecond - maximum);
    } else if (reason && idleEnd) {
        *reason = QStringLiteral("idle for %1 s, idle limit %2 s")
                      .arg((now() - idleSinceMs) / kMsPerSecond)
                      .arg(policy.idle);
    }
    // Empty when neither the maximum nor the idle limit applies, since idleEnd is then empty as
    // well.
    return byMaximum ? maxEnd : idleEnd;
}

std::optional<qint64> SessionBook::noAgentWarningAt(const LogindSession& session) const
{
    if (!session.governed() || session.ended || session.warnedNoAgent
        || session.properties.state == QLatin1String("closing") || hasAgent(session.properties.id))
        return std::nullopt;
    // Only a moment is given here; due() writes the warning and sets the mark that makes this
    // return nothing from then on.
    return session.noAgentSinceMs + m_options.noAgentWarningSeconds * kMsPerSecond;
}

std::optional<qint64> SessionBook::nextDeadlineMs() const
{
    std::optional<qint64> soonest;
    // Warnings and the ends of hold bounds count too, so the caller may be woken when no session
    // is to be ended.
    for (const LogindSession& session : m_sessions) {
        earliest(soonest, endOf(session));
        earliest(soonest, noAgentWarningAt(session));
        // The moment the bound runs out is recorded when it comes.
        if (session.holding)
            earliest(soonest, session.hold.boundEndsAtMs(session.inputIdleSinceMs(now())));
    }
    return soonest;
}

QList<SessionBook::Ending> SessionBook::due()
{
    // Comes first because the deadline that woke the caller may be nothing more than a hold's
    // bound running out.
    updateHolds();
    const qint64 t = now();
    QList<Ending> endings;
    for (LogindSession& session : m_sessions) {
        const login1::SessionProperties& p = session.properties;
        const std::optional<qint64> warnAt = noAgentWarningAt(session);
        if (warnAt && *warnAt <= t) {
            // Without this mark the moment, now past, would stay the soonest deadline and wake the
            // caller again at once.
            session.warnedNoAgent = true;
            logger.warn(QStringLiteral("Graphical session {} of user {} has had no agent for {} s"), p.id,
                p.user, m_options.noAgentWarningSeconds);
        }
        QString reason;
        bool byIdle = false;
        bool byLocked = false;
        const std::optional<qint64> endAt = endOf(session, &reason, &byIdle, &byLocked);
        // An end exactly at t is due, which matches a timer set for that very moment.
        if (!endAt || *endAt > t)
            continue;
        // One attempt per session: a refusal is reported, not repeated.
        session.ended = true;
        logger.warn(QStringLiteral("Session backstop: ending logind session {} of user {}: {}"), p.id, p.user,
            reason);
        endings.append(Ending { p.id, p.user, byIdle, p.uid, byLocked });
    }
    // The hash has no fixed order, so the result is sorted to be the same from run to run. Ids are
    // compared as text: 10 comes before 2.
    std::sort(endings.begin(), endings.end(), [](const Ending& a, const Ending& b) { return a.id < b.id; });
    return endings;
}

qint64 SessionBook::extensionMsOf(const QString& sessionId) const
{
    // The callback answers in seconds. Until one is set there is no added time, and an empty
    // std::function must not be called.
    return m_extensionOf ? m_extensionOf(sessionId) * kMsPerSecond : 0;
}

// Unlike nextDeadlineMs() it leaves out warnings and hold bounds, so the answer is always a real
// end of a session.
std::optional<qint64> SessionBook::soonestForcedEndMs() const
{
    std::optional<qint64> soonest;
    for (const LogindSession& session : m_sessions)
        earliest(soonest, endOf(session));
    return soonest;
}

QList<SessionBook::Unattended> SessionBook::endSessionsOf(const QString& user)
{
    // The lambda refers to user without copying it, which works because endSessionsWhere() uses it
    // only during the call.
    return endSessionsWhere([&user](const QString& name) { return user.isEmpty() || name == user; });
}

QList<SessionBook::Unattended> SessionBook::endSessionsWhere(
    const std::function<bool(const QString& user)>& accepts)
{
    QList<Unattended> ending;
    if (!m_options.backstop)
        return ending;
    const qint64 t = now();
    for (LogindSession& session : m_sessions) {
        const login1::SessionProperties& p = session.properties;
        if (!session.governed() || session.ended || p.state == QLatin1String("closing") || !accepts(p.user))
            continue;
        // Marked before the caller has ended anything. From here endOf() gives no deadline for the
        // session, and a second call does not return it.
        session.ended = true;
        ending.append({ p.id, p.uid, p.user, std::max<qint64>(0, (t - toMs(p.startUs)) / kMsPerSecond) });
    }
    std::sort(
        ending.begin(), ending.end(), [](const Unattended& a, const Unattended& b) { return a.id < b.id; });
    return ending;
}

QList<SessionBook::Unattended> SessionBook::withoutAgent() const
{
    QList<Unattended> rows;
    const qint64 t = now();
    for (const LogindSession& session : m_sessions) {
        const login1::SessionProperties& p = session.properties;
        // Sessions marked ended or closing are listed as well, as long as they are in the book;
        // noAgentWarningAt() leaves those out.
        if (session.governed() && !hasAgent(p.id))
            rows.append({ p.id, p.uid, p.user, std::max<qint64>(0, (t - toMs(p.startUs)) / kMsPerSecond) });
    }
    std::sort(rows.begin(), rows.end(), [](const Unattended& a, const Unattended& b) { return a.id < b.id; });
    return rows;
}

bool SessionBook::hasAgent(const QString& sessionId) const
{
    // value() gives 0 for an unknown id without adding an entry, as operator[] would.
    return m_agentCounts.value(sessionId) > 0;
}

// Returns end() both for an unknown path and for an id no longer in the book, so one test covers
// the two.
QHash<QString, SessionBook::LogindSession>::iterator SessionBook::byPath(const QString& path)
{
    const auto id = m_idsByPath.constFind(path);
    return id == m_idsByPath.constEnd() ? m_sessions.end() : m_sessions.find(*id);
}

QHash<QString, SessionBook::LogindSession>::iterator SessionBook::forget(
    QHash<QString, LogindSession>::iterator session)
{
    // The path is removed first, because the erase destroys the entry that holds it. Agents keep
    // the session's id and their count; only the session itself goes.
    m_idsByPath.remove(session->path);
    return m_sessions.erase(session);
}

} // namespace agent::linux_platform
