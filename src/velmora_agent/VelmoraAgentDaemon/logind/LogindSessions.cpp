/*
 * Follows logind's sessions, ties connected agents to them and has logind terminate sessions whose
 * limit has run out. Signals and asynchronous replies feed m_book, which works out the ends;
 * rearm() then publishes hold events and sets the one-shot timer, and onDeadline() terminates what
 * is due. An agent goes from agentConnected() through a pid lookup, or a match by claim and uid,
 * to resolve(), which releases the callbacks queued by whenResolved(). m_available and m_warned
 * together decide whether agents wait for logind or are answered without a session.
 */
#include "logind/LogindSessions.h"

#include "linux/login1/Login1.h"
#include "log/Logger.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <algorithm>
#include <utility>

namespace agent::linux_platform {

namespace {

    // The answers the service waits for are tiny; a logind slower than this
    // is treated as absent for that call.
    constexpr int kCallTimeoutMs = 3000;
    // An agent's first policy waits for its session at most this long.
    constexpr int kLookupTimeoutMs = 2000;
    // A deadline further away is waited for in steps (a QTimer takes an int).
    constexpr qint64 kLongestWaitMs = 3600 * 1000;

    QDBusMessage managerCall(const QString& method)
    {
        return QDBusMessage::createMethodCall(
            login1::Service, login1::ManagerPath, login1::ManagerInterface, method);
    }

    // A value inside a property map may still be wrapped in a QDBusVariant, on which toBool() or
    // toULongLong() would give false or 0. A plain value passes through unchanged.
    QVariant unwrapped(const QVariant& value)
    {
        return value.userType() == qMetaTypeId<QDBusVariant>() ? value.value<QDBusVariant>().variant()
                                                               : value;
    }

} // namespace

LogindSessions::LogindSessions(const PolicyStore& policies, const Options& options, QObject* parent)
    : QObject(parent)
    , m_policies(policies)
    , m_options(options)
    , m_book(
          Clock::instance(), [this](const QString& user) { return m_policies.effective(user); }, options.book)
{
    // Neither timer runs yet: m_check is started by start(), m_deadline by armDeadline() once the
    // book has a deadline.
    m_check.setInterval(m_options.checkIntervalMs);
    connect(&m_check, &QTimer::timeout, this, &LogindSessions::check);
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &LogindSessions::onDeadline);
    connect(&m_inhibitors, &login1::InhibitorWatch::listed, this,
        [this](const QList<login1::Inhibitor>& inhibitors) {
            // An inhibitor can hold off an idle end, so the deadline is worked out again after
            // each new list.
            m_book.inhibitorsListed(inhibitors);
            rearm();
        });
}

LogindSessions::~LogindSessions() = default;

void LogindSessions::start()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    // Without a bus this returns before the service watcher and m_check are started, so no retry
    // follows from here; agents that connect later are marked resolved without a session.
    if (!bus.isConnected()) {
        unavailable(bus.lastError().message().isEmpty() ? QStringLiteral("no system bus")
                                                        : bus.lastError().message());
        return;
    }
    // The signals are subscribed before the list is requested: a session created while the list is
    // under way is then announced instead of missed until the next listing.
    bus.connect(login1::Service, login1::ManagerPath, login1::ManagerInterface, login1::SessionNew, this,
        SLOT(onSessionNew(QString, QDBusObjectPath)));
    bus.connect(login1::Service, login1::ManagerPath, login1::ManagerInterface, login1::SessionRemoved, this,
        SLOT(onSessionRemoved(QString, QDBusObjectPath)));
    // One match rule for every session object.
    bus.connect(login1::Service, QString(), login1::PropertiesInterface, login1::PropertiesChanged,
        { login1::SessionInterface }, QString(), this, SLOT(onPropertiesChanged(QDBusMessage)));
    // Only the appearance of logind is watched. Its loss shows when a ListSessions call fails,
    // which leads to unavailable().
    m_watcher
        = new QDBusServiceWatcher(login1::Service, bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this, &LogindSessions::onLogindStarted);
    listSessions();
    m_inhibitors.start();
    m_check.start();
}

// Sends the message without blocking and hands the reply to done. The watcher is a child of this
// object and the connection is bound to it, so done cannot run after destruction and may capture
// this. Errors and timeouts arrive through done as well, as a message that is not a ReplyMessage,
// so the callers have to check.
void LogindSessions::callAsync(
    const QDBusMessage& message, int timeoutMs, std::function<void(const QDBusMessage&)> done)
{
    auto* watcher
        = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(message, timeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [done = std::move(done)](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            done(w->reply());
        });
}

// Asks for logind's session list and reads the properties of those sessions the book reports as
// unknown. With readAll the known ones are read too, for when their stored properties may be
// stale.
void LogindSessions::listSessions(bool readAll)
{
    if (m_listing)
        return;
    m_listing = true;
    // Stamped when the request is sent, not when it is answered; check() measures the relist
    // interval from here.
    m_listedAtMs = Clock::instance().monotonicMSecs();
    callAsync(managerCall(login1::ListSessions), kCallTimeoutMs, [this, readAll](const QDBusMessage& reply) {
        m_listing = false;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            unavailable(login1::errorText(reply));
            return;
        }
        if (!m_available && m_warned)
            logger.info(QStringLiteral("logind answers now: sessions are known to the service"));
        m_available = true;
        const QList<login1::SessionEntry> sessions = login1::sessionList(reply);
        const QStringList unknown = m_book.listed(sessions);
        if (m_extensions) {
            QStringList ids;
            for (const login1::SessionEntry& session : sessions)
                ids.append(session.id);
            // Drops the extensions of sessions absent from the list, which covers those whose
            // SessionRemoved signal was never received.
            m_extensions->keepOnly(ids);
        }
        for (const login1::SessionEntry& session : sessions) {
            if (readAll || unknown.contains(session.path))
                readSession(session.path, session.id);
        }
        rearm();
        // If the loop above started reads, this does nothing yet: m_reading is not empty, and the
        // answer that empties it calls matchWaiting() again.
        matchWaiting();
    });
}

// Fetches all properties of one session object and passes them to the book. The id may be empty
// when only the path is known, as after a pid lookup; a failure is then not recorded as
// unreadable. If given, done receives the session's id, or an empty string when the read failed or
// the session is gone.
void LogindSessions::readSession(
    const QString& path, const QString& id, std::function<void(const QString&)> done)
{
    // A read already under way serves a caller without a callback. One with a callback sends its
    // own call, since it would otherwise get no answer.
    if (m_reading.contains(path) && !done)
        return;
    m_reading.insert(path);
    QDBusMessage message
        = QDBusMessage::createMethodCall(login1::Service, path, login1::PropertiesInterface, login1::GetAll);
    message.setArguments({ login1::SessionInterface });
    callAsync(message, kCallTimeoutMs, [this, path, id, done = std::move(done)](const QDBusMessage& reply) {
        m_reading.remove(path);
        // An answer that arrives after SessionRemoved must not bring the session back.
        const bool removed = m_removedWhileReading.remove(path);
        const std::optional<login1::SessionProperties> properties
            = removed ? std::nullopt : login1::sessionProperties(login1::propertyMap(reply));
        if (removed) {
            m_book.sessionVanished(path);
        } else if (properties) {
            sessionRead(path, *properties);
        } else if (reply.errorName() == login1::UnknownObjectError) {
            m_book.sessionVanished(path); // gone meanwhile
        } else if (!id.isEmpty()) {
            logger.debug(QStringLiteral("Reading logind session {} failed, to be tried again: {}"), id,
                login1::errorText(reply));
            // Noted in the book so that check() can find the session through unread() and try
            // again.
            m_book.sessionUnreadable(id, path);
        }
        rearm();
        // Called after the book has taken in the session, because resolveFromPid() asks the book
        // whether the session may belong to the agent's uid.
        if (done)
            done(properties ? properties->id : QString());
        matchWaiting();
    });
}

void LogindSessions::sessionRead(const QString& path, const login1::SessionProperties& properties)
{
    // Before the book computes an end with it: time kept for an earlier
    // session of this id must not move this one's.
    if (m_extensions)
        m_extensions->identify(properties.id, { properties.uid, properties.startUs });
    m_book.sessionRead(path, properties);
}

void LogindSessions::onSessionNew(const QString& id, const QDBusObjectPath& path)
{
    readSession(path.path(), id);
}

void LogindSessions::onSessionRemoved(const QString& id, const QDBusObjectPath& path)
{
    if (m_reading.contains(path.path()))
        m_removedWhileReading.insert(path.path());
    m_book.sessionRemoved(id);
    if (m_extensions)
        m_extensions->forget(id);
    rearm();
}

// Passes the changes of one session object on to the book, which finds the session by the
// message's path. Only properties present in the map are assigned, so one left out is not mistaken
// for false or 0.
void LogindSessions::onPropertiesChanged(const QDBusMessage& message)
{
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 3 || arguments.at(0).toString() != login1::SessionInterface)
        return;
    const QVariantMap changed = qdbus_cast<QVariantMap>(arguments.at(1));
    SessionBook::Change change;
    if (changed.contains(login1::property::IdleHint))
        change.idle = unwrapped(changed.value(login1::property::IdleHint)).toBool();
    if (changed.contains(login1::property::IdleSinceHintMonotonic))
        change.idleSinceUs
            = qint64(unwrapped(changed.value(login1::property::IdleSinceHintMonotonic)).toULongLong());
    if (changed.contains(login1::property::State))
        change.state = unwrapped(changed.value(login1::property::State)).toString();
    if (changed.contains(login1::property::LockedHint))
        change.locked = unwrapped(changed.value(login1::property::LockedHint)).toBool();
    m_book.sessionChanged(message.path(), change);
    // A property that changed without its value: read the session again.
    const QStringList invalidated = arguments.at(2).toStringList();
    if (!invalidated.isEmpty()) {
        // An empty id means the book holds no read session at this path, so there is nothing to
        // refresh.
        const QString id = m_book.readAt(message.path());
        if (!id.isEmpty())
            readSession(message.path(), id);
    }
    rearm();
}

void LogindSessions::onLogindStarted()
{
    // A new logind: what the book holds may be out of date in every respect.
    if (m_available || m_warned)
        logger.info(QStringLiteral("logind started again: reading its sessions"));
    listSessions(true);
    m_inhibitors.refresh();
}

// Passes on what an agent reports about an idle hold, with the uid recorded by agentConnected(). A
// report from an id that is unknown or already disconnected is ignored.
void LogindSessions::agentHold(ClientId id, const std::optional<StateReport::Hold>& hold)
{
    const auto agent = m_agents.constFind(id);
    if (agent == m_agents.constEnd())
        return;
    m_book.agentHeld(id, agent->uid, hold);
    rearm();
}

// Starts the search for the agent's session. The pid is tried first; if it leads nowhere, the
// agent's claim and uid are matched against the book.
void LogindSessions::agentConnected(ClientId id, pid_t pid, uint uid)
{
    m_book.agentConnected(id);
    Pending& agent = m_agents[id];
    agent.uid = uid;
    if (!m_available && m_warned) {
        // Set directly instead of through resolve(): agentResolved is not emitted, and a later
        // whenResolved() runs its callback at once.
        agent.resolved = true;
        return;
    }
    if (pid <= 0) {
        matchLater(id);
        return;
    }
    // One lookup per pid at a time: connections of the same process share its answer.
    QList<ClientId>& asking = m_lookups[pid];
    asking.append(id);
    // The first connection sends the call and later ones only join the list: three connections of
    // pid 4242 make one call, and its answer serves three ids.
    if (asking.size() > 1)
        return;
    QDBusMessage message = managerCall(login1::GetSessionByPID);
    message.setArguments({ uint(pid) });
    callAsync(message, kLookupTimeoutMs, [this, pid](const QDBusMessage& reply) {
        // The entry is removed with the answer, so a later connection with the same pid asks
        // again. That matters because the system reuses pids.
        const QList<ClientId> ids = m_lookups.take(pid);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            // An agent outside any session's processes (a user service): its
            // claim or its uid may still name its session.
            for (const ClientId id : ids) {
                logger.debug(QStringLiteral("No logind session for the pid of session {}: {}"), id,
                    reply.errorMessage());
                matchLater(id);
            }
            return;
        }
        const QString path = reply.arguments().first().value<QDBusObjectPath>().path();
        const QString known = m_book.readAt(path);
        if (!known.isEmpty()) {
            for (const ClientId id : ids)
                resolveFromPid(id, known);
            return;
        }
        // The session is not in the book yet. It has to be read first, as its uid must be known
        // before the agent can be tied to it.
        readSession(path, {}, [this, ids](const QString& sessionId) {
            for (const ClientId id : ids)
                resolveFromPid(id, sessionId);
        });
    });
}

// Ties the agent to the session found by its pid, provided the book accepts that session for the
// agent's uid; otherwise falls back to matching. An agent that disconnected during the lookup is
// no longer in m_agents and is skipped.
void LogindSessions::resolveFromPid(ClientId id, const QString& sessionId)
{
    const auto it = m_agents.constFind(id);
    if (it == m_agents.constEnd())
        return;
    if (!sessionId.isEmpty() && !m_book.mayBelongTo(sessionId, it->uid)) {
        // A pid reused by a process of another user, or a process handed on:
        // taking it would spend that user's extensions and move their end.
        const std::optional<login1::SessionProperties> other = m_book.propertiesOf(sessionId);
        m_matchLines.warn(QStringLiteral("uid %1").arg(it->uid),
            format(QStringLiteral("Session {} of uid {} has the pid of a process of logind session {} of uid "
                                  "{}; not taken as its agent"),
                id, it->uid, sessionId, other ? qint64(other->uid) : -1));
        matchLater(id);
        return;
    }
    if (sessionId.isEmpty())
        matchLater(id);
    else
        resolve(id, sessionId);
}

// Matches the agent by claim and uid as soon as the book is complete, and queues it until then.
// Matching early could pick wrongly: if uid 1000 has two graphical sessions and only one has been
// read, that one would pass for the uid's only one.
void LogindSessions::matchLater(ClientId id)
{
    if (!m_agents.contains(id))
        return;
    // Without logind's list the uid's sessions are not known yet: wait for
    // it, and for the reads it started.
    if (!m_available || m_listing || !m_reading.isEmpty()) {
        if (!m_toMatch.contains(id))
            m_toMatch.append(id);
        // With logind known to be absent no answer may come to empty the queue, so it is emptied
        // here and the agents resolve without a session.
        if (!m_available && m_warned)
            matchWaiting();
        return;
    }
    matchNow(id);
}

// Matches with what the book holds at this moment, complete or not. An empty result still resolves
// the agent, so its callbacks run; agentClaims() can attach a session later.
void LogindSessions::matchNow(ClientId id)
{
    const auto it = m_agents.constFind(id);
    if (it == m_agents.constEnd())
        return;
    const Pending& agent = *it;
    const QString matched = m_book.matchFor(agent.uid, agent.claimed);
    if (!matched.isEmpty())
        logger.debug(QStringLiteral("Session {} of uid {} taken for logind session {} ({})"), id, agent.uid,
            matched,
            matched == agent.claimed ? QStringLiteral("its XDG_SESSION_ID")
                                     : QStringLiteral("the only graphical session of the uid"));
    resolve(id, matched);
}

void LogindSessions::matchWaiting()
{
    const bool settled = m_available && !m_listing && m_reading.isEmpty();
    const bool never = !m_available && m_warned;
    if (m_toMatch.isEmpty() || !(settled || never))
        return;
    // Taken out before the loop because matchLater() may append to m_toMatch again, and resolve()
    // runs callbacks and slots that can change it too.
    const QList<ClientId> waiting = std::exchange(m_toMatch, {});
    for (const ClientId id : waiting) {
        if (never)
            resolve(id, QString());
        else
            matchLater(id);
    }
}

// Stores the session id the agent names for itself, for use by matchNow(). An agent that already
// has a session keeps it, whatever it claims later.
void LogindSessions::agentClaims(ClientId id, const QString& sessionId)
{
    const auto it = m_agents.find(id);
    if (it == m_agents.end() || it->claimed == sessionId)
        return;
    it->claimed = sessionId;
    // Already left without a session: the claim may name it now.
    if (it->resolved && m_book.sessionOf(id).isEmpty() && m_available) {
        const QString matched = m_book.matchFor(it->uid, sessionId);
        // Here resolve() runs a second time for the same agent, so receivers of agentResolved must
        // expect an empty id followed by a real one.
        if (!matched.isEmpty())
            resolve(id, matched);
    }
}

// Pairs the uid with the start time, since a session id alone may come to name a later session.
// Without a known start time (0 or less) there is no identity.
std::optional<SessionExtensions::Identity> LogindSessions::identityOf(const QString& sessionId) const
{
    const std::optional<login1::SessionProperties> properties = m_book.propertiesOf(sessionId);
    if (!properties || properties->startUs <= 0)
        return std::nullopt;
    return SessionExtensions::Identity { properties->uid, properties->startUs };
}

void LogindSessions::setExtensions(SessionExtensions* extensions)
{
    // The callback below reads m_extensions at each call, so setting null here turns the added
    // time to 0.
    m_extensions = extensions;
    m_book.setExtensionOf(
        [this](const QString& sessionId) { return m_extensions ? m_extensions->added(sessionId) : 0; });
    rearm();
}

// Settles which session an agent belongs to; an empty id means none. The flag, the book and the
// signal come first, so a waiting callback already finds the final state.
void LogindSessions::resolve(ClientId id, const QString& sessionId)
{
    const auto it = m_agents.find(id);
    if (it == m_agents.end())
        return;
    it->resolved = true;
    m_book.agentResolved(id, sessionId);
    Q_EMIT agentResolved(id, sessionId);
    // Moved out and run last: a callback may disconnect this agent or add others, after which the
    // iterator must not be used.
    const QList<std::function<void()>> waiting = std::exchange(it->waiting, {});
    rearm();
    for (const auto& then : waiting)
        then();
    Q_EMIT changed();
}

// Callbacks still waiting for this agent are dropped without being run. A pid lookup under way may
// still carry the id; its answer finds no entry in m_agents and stops there.
void LogindSessions::agentDisconnected(ClientId id)
{
    m_agents.remove(id);
    m_toMatch.removeAll(id);
    m_book.agentDisconnected(id);
    rearm();
}

// Runs then once the agent's session is settled. For an agent already resolved, or an unknown id,
// that happens inside this call, so callers must cope with both orders.
void LogindSessions::whenResolved(ClientId id, std::function<void()> then)
{
    const auto it = m_agents.find(id);
    if (it == m_agents.end() || it->resolved) {
        then();
        return;
    }
    it->waiting.append(std::move(then));
}

PolicyStore::Policy LogindSessions::fromSessionStart(ClientId id, PolicyStore::Policy policy) const
{
    return m_book.fromSessionStart(id, policy);
}

void LogindSessions::policiesChanged()
{
    m_book.policiesChanged();
    rearm();
}

void LogindSessions::check()
{
    const qint64 now = Clock::instance().monotonicMSecs();
    // While logind is absent each tick asks again. Otherwise the interval counts: listed at 5000
    // ms with an interval of 60000, the first tick at or after 65000 lists again.
    if (!m_available || now - m_listedAtMs >= m_options.relistIntervalMs) {
        // logind may start after the service; the warning is not repeated.
        listSessions();
        // A second inhibitor of a kind already held is not announced.
        m_inhibitors.refresh();
        // The list just requested has not been answered yet, so this still reflects the earlier
        // state; the rest waits for a tick after logind has answered.
        if (!m_available)
            return;
    }
    const QList<login1::SessionEntry> unread = m_book.unread();
    for (const login1::SessionEntry& session : unread)
        readSession(session.path, session.id);
    m_book.reportUnreadable();
    m_book.refreshPolicies();
    // Agents waiting for the list are matched now at the latest, even while
    // reads keep coming.
    const QList<ClientId> waiting = std::exchange(m_toMatch, {});
    for (const ClientId id : waiting)
        matchNow(id);
    // Sets the timer only. Unlike rearm() it emits no changed, so a tick that alters nothing does
    // not stir the listeners.
    armDeadline();
}

// Belongs after a change to m_book: until it runs, the timer keeps waiting for the old deadline
// and new hold events stay unpublished.
void LogindSessions::rearm()
{
    publishHolds();
    armDeadline();
    // The book changed: what the service publishes (metrics) may have too.
    Q_EMIT changed();
}

void LogindSessions::armDeadline()
{
    const std::optional<qint64> deadline = m_book.nextDeadlineMs();
    if (!deadline) {
        m_deadline.stop();
        return;
    }
    const qint64 wait = *deadline - Clock::instance().monotonicMSecs();
    // An overdue deadline gives 0 and fires on the next pass of the event loop. One 9000000 ms
    // away is waited for in steps of 3600000, 3600000 and 1800000, with onDeadline() rearming
    // after each.
    m_deadline.start(int(std::clamp<qint64>(wait, 0, kLongestWaitMs)));
}

// Asks logind to end the session and does not wait. A refusal is only logged; the book learns of a
// real end through SessionRemoved or a later listing.
void LogindSessions::terminate(const QString& id)
{
    QDBusMessage message = managerCall(login1::TerminateSession);
    message.setArguments({ id });
    callAsync(message, kCallTimeoutMs, [id](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage)
            logger.warn(QStringLiteral("logind did not end session {}: {}"), id, reply.errorMessage());
    });
}

void LogindSessions::onDeadline()
{
    // May be empty, when the timer fired only because the wait had been cut to kLongestWaitMs;
    // rearm() then starts the next step.
    const QList<SessionBook::Ending> endings = m_book.due();
    for (const SessionBook::Ending& ending : endings) {
        if (ending.locked)
            Q_EMIT backstopEndedLocked();
        else
            Q_EMIT backstopEnded(ending.idle);
        // Recorded before logind is asked, so the entry shows the decision, not its success.
        // Locked takes precedence over idle, and an ending that is neither counts as max.
        if (m_audit)
            m_audit->record(QStringLiteral("backstop"),
                { { QStringLiteral("logind_session"), ending.id }, { QStringLiteral("user"), ending.user },
                    { QStringLiteral("uid"), qint64(ending.uid) },
                    { QStringLiteral("reason"),
                        ending.locked     ? QStringLiteral("locked")
                            : ending.idle ? QStringLiteral("idle")
                                          : QStringLiteral("max") } });
        terminate(ending.id);
    }
    rearm();
}

// An empty name selects the sessions of all users, so a caller must not pass one to mean an
// unknown user.
QList<SessionBook::Unattended> LogindSessions::endSessionsOf(const QString& user)
{
    return endSessionsWhere([&user](const QString& name) { return user.isEmpty() || name == user; });
}

QList<SessionBook::Unattended> LogindSessions::endSessionsWhere(
    const std::function<bool(const QString& user)>& accepts)
{
    // The book decides which of the accepted sessions qualify. The returned list holds those for
    // which an end was requested, not those confirmed as ended.
    const QList<SessionBook::Unattended> ending = m_book.endSessionsWhere(accepts);
    for (const SessionBook::Unattended& session : ending)
        terminate(session.id);
    if (!ending.isEmpty())
        rearm();
    return ending;
}

void LogindSessions::publishHolds()
{
    const QList<SessionBook::HoldEvent> events = m_book.takeHoldEvents();
    // An event marks either the start of a hold or the moment it reached its bound, after which
    // the idle limit counts again.
    for (const SessionBook::HoldEvent& event : events) {
        // Who and why are the inhibiting program's own words: escaped and cut.
        // One the agent saw is said as such: the service took its word for it.
        const QString seenBy = event.source == QLatin1String("logind")
            ? QString()
            : QStringLiteral(" (reported by the agent: %1)").arg(event.source);
        if (event.started)
            logger.info(
                QStringLiteral("Idle inhibitor of {}{} holds off the idle end of logind session {} (user "
                               "{}), at most {} s: {}"),
                untrusted(event.who), seenBy, event.id, event.user, m_options.book.idleInhibitMaxSeconds,
                untrusted(event.why));
        else
            logger.info(QStringLiteral("Idle inhibitor of {} has held off the idle end of logind session {} "
                                       "(user {}) as long as it may: the idle limit runs again"),
                untrusted(event.who), event.id, event.user);
        if (m_audit)
            m_audit->record(QStringLiteral("idle_inhibit"),
                { { QStringLiteral("logind_session"), event.id }, { QStringLiteral("user"), event.user },
                    { QStringLiteral("uid"), qint64(event.uid) }, { QStringLiteral("source"), event.source },
                    { QStringLiteral("who"), event.who }, { QStringLiteral("why"), event.why },
                    { QStringLiteral("state"),
                        event.started ? QStringLiteral("holding") : QStringLiteral("bound_reached") },
                    { QStringLiteral("bound_seconds"), m_options.book.idleInhibitMaxSeconds } });
    }
}

// Marks logind as absent. Only the first call warns and releases the waiting agents; later
// failures just clear m_available.
void LogindSessions::unavailable(const QString& reason)
{
    m_available = false;
    if (m_warned)
        return;
    m_warned = true;
    logger.warn(
        QStringLiteral(
            "logind does not answer on the system bus ({}): policies are sent as set, no session backstop"),
        reason);
    // Agents waiting for their session are answered without one.
    m_toMatch.clear();
    // The ids are collected first because resolve() runs callbacks and slots that may add or
    // remove agents, which would upset an iteration over m_agents.
    QList<ClientId> waiting;
    for (auto it = m_agents.cbegin(); it != m_agents.cend(); ++it) {
        if (!it->resolved)
            waiting.append(it.key());
    }
    for (const ClientId id : waiting)
        resolve(id, QString());
}

} // namespace agent::linux_platform
