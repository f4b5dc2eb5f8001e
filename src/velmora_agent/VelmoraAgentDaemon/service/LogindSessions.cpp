#include "LogindSessions.h"

#include "linux/login1/Login1.h"
#include "log/Logger.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <algorithm>
#include <time.h>
#include <utility>

namespace agent::linux_platform {

namespace {

    // The answers the service waits for are tiny; a logind slower than this
    // is treated as absent for that call.
    constexpr int kCallTimeoutMs = 3000;
    // An agent's first policy waits for its session at most this long.
    constexpr int kLookupTimeoutMs = 2000;

    // logind's session timestamps are on this clock, which wall-clock changes
    // do not move.
    qint64 monotonicUs()
    {
        struct timespec now = {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    }

    QDBusMessage managerCall(const QString& method)
    {
        return QDBusMessage::createMethodCall(
            login1::Service, login1::ManagerPath, login1::ManagerInterface, method);
    }

    QVariantMap toMap(const QVariant& value)
    {
        if (value.canConvert<QDBusArgument>())
            return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
        return value.toMap();
    }

    uint userOf(const QVariant& value)
    {
        if (!value.canConvert<QDBusArgument>())
            return uint(-1);
        const QDBusArgument argument = value.value<QDBusArgument>();
        uint uid = uint(-1);
        QDBusObjectPath path;
        argument.beginStructure();
        argument >> uid >> path;
        argument.endStructure();
        return uid;
    }

} // namespace

bool LogindSessions::Session::governed() const
{
    return sessionClass == QLatin1String("user")
        && (type == QLatin1String("x11") || type == QLatin1String("wayland")) && uid != 0 && uid != uint(-1);
}

LogindSessions::LogindSessions(const PolicyStore& policies, const Options& options, QObject* parent)
    : QObject(parent)
    , m_policies(policies)
    , m_options(options)
{
    m_timer.setInterval(m_options.checkIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &LogindSessions::check);
}

void LogindSessions::start()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        unavailable(bus.lastError().message().isEmpty() ? QStringLiteral("no system bus")
                                                        : bus.lastError().message());
        return;
    }
    bus.connect(login1::Service, login1::ManagerPath, login1::ManagerInterface, QStringLiteral("SessionNew"),
        this, SLOT(onSessionNew(QString, QDBusObjectPath)));
    bus.connect(login1::Service, login1::ManagerPath, login1::ManagerInterface,
        QStringLiteral("SessionRemoved"), this, SLOT(onSessionRemoved(QString, QDBusObjectPath)));
    listSessions();
    m_timer.start();
}

void LogindSessions::callAsync(
    const QDBusMessage& message, int timeoutMs, std::function<void(const QDBusMessage&)> done)
{
    // The watcher is a child of this object, so a reply that is still outstanding at destruction
    // runs no callback on a dead object.
    auto* watcher
        = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(message, timeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [done = std::move(done)](QDBusPendingCallWatcher* w) {
            // Deleted later because the watcher is still emitting its own signal here.
            w->deleteLater();
            done(w->reply());
        });
}

void LogindSessions::listSessions()
{
    if (m_listing)
        return;
    m_listing = true;
    callAsync(managerCall(QStringLiteral("ListSessions")), kCallTimeoutMs, [this](const QDBusMessage& reply) {
        m_listing = false;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            unavailable(login1::errorText(reply));
            return;
        }
        if (!m_available && m_warned)
            logger.info(QStringLiteral("logind answers now: sessions are known to the service"));
        m_available = true;
        for (const login1::SessionEntry& session : login1::sessionList(reply)) {
            if (!m_sessions.contains(session.id))
                readSession(session.path);
        }
    });
}

void LogindSessions::readSession(const QString& path, std::function<void(const Session*)> done, bool refresh)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        login1::Service, path, login1::PropertiesInterface, QStringLiteral("GetAll"));
    message.setArguments({ login1::SessionInterface });
    callAsync(
        message, kCallTimeoutMs, [this, path, refresh, done = std::move(done)](const QDBusMessage& reply) {
            const QVariantMap properties
                = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                ? toMap(reply.arguments().first())
                : QVariantMap();
            const QString id = properties.value(QStringLiteral("Id")).toString();
            if (id.isEmpty()) {
                // Gone meanwhile, or not a session logind knows.
                if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownObject")) {
                    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
                        if (it->path == path) {
                            m_sessions.erase(it);
                            break;
                        }
                    }
                }
                if (done)
                    done(sessionByPath(path));
                return;
            }
            const bool isNew = !m_sessions.contains(id);
            if (isNew && refresh)
                return;
            Session& session = m_sessions[id];
            session.id = id;
            session.path = path;
            session.uid = userOf(properties.value(QStringLiteral("User")));
            session.user = properties.value(QStringLiteral("Name")).toString();
            session.sessionClass = properties.value(QStringLiteral("Class")).toString();
            session.type = properties.value(QStringLiteral("Type")).toString();
            session.state = properties.value(QStringLiteral("State")).toString();
            session.startUs = qint64(properties.value(QStringLiteral("TimestampMonotonic")).toULongLong());
            session.idle = properties.value(QStringLiteral("IdleHint")).toBool();
            session.idleSinceUs
                = qint64(properties.value(QStringLiteral("IdleSinceHintMonotonic")).toULongLong());
            if (isNew)
                session.noAgentSinceUs = monotonicUs();
            if (isNew)
                Q_EMIT changed();
            if (done)
                done(&session);
        });
}

void LogindSessions::onSessionNew(const QString& id, const QDBusObjectPath& path)
{
    Q_UNUSED(id)
    readSession(path.path());
}

void LogindSessions::onSessionRemoved(const QString& id, const QDBusObjectPath& path)
{
    Q_UNUSED(path)
    m_sessions.remove(id);
    Q_EMIT changed();
}

void LogindSessions::agentConnected(ClientId id, pid_t pid)
{
    Agent& agent = m_agents[id];
    agent.connectedUs = monotonicUs();
    if (pid <= 0 || (!m_available && m_warned)) {
        agent.resolved = true;
        return;
    }
    QDBusMessage message = managerCall(QStringLiteral("GetSessionByPID"));
    message.setArguments({ uint(pid) });
    callAsync(message, kLookupTimeoutMs, [this, id](const QDBusMessage& reply) {
        if (!m_agents.contains(id))
            return;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            // An agent outside any session (a user service) is governed by its own checks alone.
            logger.debug(QStringLiteral("No logind session for session {}: {}"), id, reply.errorMessage());
            resolve(id, QString());
            return;
        }
        const QString path = reply.arguments().first().value<QDBusObjectPath>().path();
        if (const Session* session = sessionByPath(path)) {
            resolve(id, session->id);
            return;
        }
        readSession(path, [this, id](const Session* session) {
            if (m_agents.contains(id))
                resolve(id, session ? session->id : QString());
        });
    });
}

void LogindSessions::resolve(ClientId id, const QString& sessionId)
{
    const auto it = m_agents.find(id);
    if (it == m_agents.end())
        return;
    it->session = sessionId;
    it->resolved = true;
    const auto session = m_sessions.constFind(sessionId);
    if (!sessionId.isEmpty() && session != m_sessions.constEnd()) {
        if (session->governed())
            logger.info(
                QStringLiteral("Session {} belongs to logind session {} of user {}, started {} s ago"), id,
                sessionId, session->user, (it->connectedUs - session->startUs) / 1000000);
    }
    const QList<std::function<void()>> waiting = std::exchange(it->waiting, {});
    for (const auto& then : waiting)
        then();
    Q_EMIT changed();
}

void LogindSessions::agentDisconnected(ClientId id)
{
    const auto it = m_agents.constFind(id);
    if (it == m_agents.constEnd())
        return;
    const QString sessionId = it->session;
    m_agents.erase(it);
    const auto session = m_sessions.find(sessionId);
    if (sessionId.isEmpty() || session == m_sessions.end() || !session->governed())
        return;
    logger.info(QStringLiteral("The agent of logind session {} (user {}) went away, session {}"), sessionId,
        session->user, id);
    if (!hasAgent(sessionId))
        session->noAgentSinceUs = monotonicUs();
}

void LogindSessions::whenResolved(ClientId id, std::function<void()> then)
{
    const auto it = m_agents.find(id);
    // An unknown client is not held back either: nothing would ever resolve it.
    if (it == m_agents.end() || it->resolved) {
        then();
        return;
    }
    it->waiting.append(std::move(then));
}

PolicyStore::Policy LogindSessions::fromSessionStart(ClientId id, PolicyStore::Policy policy) const
{
    if (policy.maxSession <= 0)
        return policy;
    const auto agent = m_agents.constFind(id);
    if (agent == m_agents.constEnd() || agent->session.isEmpty())
        return policy;
    const auto session = m_sessions.constFind(agent->session);
    // A session whose start logind did not give is measured by the agent alone.
    if (session == m_sessions.constEnd() || !session->governed() || session->startUs <= 0)
        return policy;
    const qint64 ran = std::max<qint64>(0, (agent->connectedUs - session->startUs) / 1000000);
    policy.maxSession = std::max<qint64>(1, policy.maxSession - ran);
    return policy;
}

QString LogindSessions::sessionOf(ClientId id) const
{
    const auto agent = m_agents.constFind(id);
    return agent == m_agents.constEnd() ? QString() : agent->session;
}

QList<LogindSessions::Unattended> LogindSessions::withoutAgent() const
{
    QList<Unattended> rows;
    const qint64 now = monotonicUs();
    for (const Session& session : m_sessions) {
        if (session.governed() && !hasAgent(session.id))
            rows.append({ session.id, session.uid, session.user,
                std::max<qint64>(0, (now - session.startUs) / 1000000) });
    }
    std::sort(rows.begin(), rows.end(), [](const Unattended& a, const Unattended& b) { return a.id < b.id; });
    return rows;
}

void LogindSessions::addTo(QList<control::SessionRow>& rows) const
{
    for (control::SessionRow& row : rows) {
        if (row.agent)
            row.logindSession = sessionOf(ClientId(row.id));
    }
    for (const Unattended& session : withoutAgent()) {
        control::SessionRow row;
        row.uid = session.uid;
        row.user = session.user;
        row.seconds = session.seconds;
        row.logindSession = session.id;
        row.agent = false;
        rows.append(row);
    }
}

std::optional<qint64> LogindSessions::nextForcedEndUs() const
{
    std::optional<qint64> soonest;
    for (const Session& session : m_sessions) {
        if (!m_options.backstop || !session.governed() || session.ended || session.startUs <= 0
            || session.state == QLatin1String("closing"))
            continue;
        const qint64 maxSession = m_policies.effective(session.user).maxSession;
        if (maxSession <= 0)
            continue;
        const qint64 end = session.startUs + (maxSession + m_options.graceSeconds) * 1000000;
        soonest = soonest ? std::min(*soonest, end) : end;
    }
    return soonest;
}

void LogindSessions::check()
{
    if (!m_available) {
        // logind may start after the service; the warning is not repeated.
        listSessions();
        return;
    }
    const qint64 now = monotonicUs();
    for (Session& session : m_sessions) {
        if (!session.governed() || session.ended || session.state == QLatin1String("closing"))
            continue;
        if (!session.warnedNoAgent && !hasAgent(session.id)
            && now - session.noAgentSinceUs >= m_options.noAgentWarningSeconds * 1000000) {
            session.warnedNoAgent = true;
            logger.warn(QStringLiteral("Graphical session {} of user {} has had no agent for {} s"),
                session.id, session.user, m_options.noAgentWarningSeconds);
        }
        if (!m_options.backstop)
            continue;
        const PolicyStore::Policy policy = m_policies.effective(session.user);
        const qint64 grace = m_options.graceSeconds * 1000000;
        if (policy.maxSession > 0 && session.startUs > 0
            && now - session.startUs >= policy.maxSession * 1000000 + grace) {
            terminate(session,
                QStringLiteral("maximum session of %1 s passed %2 s ago")
                    .arg(policy.maxSession)
                    .arg((now - session.startUs) / 1000000 - policy.maxSession));
            Q_EMIT backstopEnded(false);
        } else if (policy.idle > 0 && session.idle && session.idleSinceUs > 0
            && now - session.idleSinceUs >= policy.idle * 1000000 + grace) {
            terminate(session,
                QStringLiteral("idle for %1 s, idle limit %2 s")
                    .arg((now - session.idleSinceUs) / 1000000)
                    .arg(policy.idle));
            Q_EMIT backstopEnded(true);
        }
    }
    // Idle hints and states change without a signal the service listens to.
    for (const Session& session : std::as_const(m_sessions)) {
        if (session.governed() && !session.ended)
            readSession(session.path, {}, true);
    }
}

void LogindSessions::terminate(Session& session, const QString& reason)
{
    // One attempt per session: a refusal is reported, not repeated every check.
    session.ended = true;
    logger.warn(QStringLiteral("Session backstop: ending logind session {} of user {}: {}"), session.id,
        session.user, reason);
    QDBusMessage message = managerCall(QStringLiteral("TerminateSession"));
    message.setArguments({ session.id });
    const QString id = session.id;
    callAsync(message, kCallTimeoutMs, [id](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage)
            logger.warn(QStringLiteral("logind did not end session {}: {}"), id, reply.errorMessage());
    });
}

// Runs for each failed list, but the warning and the release of waiting agents happen only the
// first time; from then on agentConnected() resolves new agents itself while logind is away.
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
    QList<ClientId> waiting;
    // The ids are collected first because resolve() runs callbacks, which may change m_agents
    // during the loop.
    for (auto it = m_agents.cbegin(); it != m_agents.cend(); ++it) {
        if (!it->resolved)
            waiting.append(it.key());
    }
    for (const ClientId id : waiting)
        resolve(id, QString());
}

bool LogindSessions::hasAgent(const QString& sessionId) const
{
    return std::any_of(
        m_agents.cbegin(), m_agents.cend(), [&](const Agent& agent) { return agent.session == sessionId; });
}

const LogindSessions::Session* LogindSessions::sessionByPath(const QString& path) const
{
    for (const Session& session : m_sessions) {
        if (session.path == path)
            return &session;
    }
    return nullptr;
}

} // namespace agent::linux_platform
