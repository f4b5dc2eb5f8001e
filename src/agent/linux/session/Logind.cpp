/*
 * Talks to logind through blocking D-Bus calls: it finds the session this process belongs to, ends
 * a session, and turns the idle hint into seconds. The path from ownSessionPath() is what the
 * other two operations take as input. Lookup and termination report failure by throwing, the idle
 * reading by returning nothing. LogindIdleSource keeps the path between readings and drops it
 * after one without a result.
 */
#include "linux/session/Logind.h"

#include "linux/login1/Login1.h"
#include "utils/Clock.h"
#include "utils/Errors.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QStringList>
#include <unistd.h>

namespace agent {

using namespace login1;

namespace {

    // The idle query runs on every check tick of the GUI thread: it must not
    // hang for long.
    constexpr int kIdleCallTimeoutMs = 2000;

    // Callers read argument 0 straight after this check, so a reply without arguments counts as a
    // failure too.
    bool succeeded(const QDBusMessage& reply)
    {
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
    }

    // The object path of a (so) structure such as User.Display; empty otherwise.
    QString pathOfStruct(const QVariant& value)
    {
        if (value.userType() != qMetaTypeId<QDBusArgument>())
            return {};
        const QDBusArgument arg = value.value<QDBusArgument>();
        // Extraction has to follow the wire signature, so other shapes are turned away before
        // beginStructure().
        if (arg.currentSignature() != QLatin1String("(so)"))
            return {};
        QString id;
        QDBusObjectPath path;
        arg.beginStructure();
        arg >> id >> path;
        arg.endStructure();
        return path.path();
    }

} // namespace

Logind::Logind(const QDBusConnection& bus, int timeoutMs)
    : m_bus(bus)
    , m_timeoutMs(timeoutMs)
{ }

QDBusMessage Logind::call(
    const QString& path, const QString& interface, const QString& method, const QVariantList& args)
{
    QDBusMessage message = QDBusMessage::createMethodCall(Service, path, interface, method);
    message.setArguments(args);
    // The time limit holds for each call by itself, and ownSessionPath() can make four in a row.
    return m_bus.call(message, QDBus::Block, m_timeoutMs);
}

QString Logind::ownSessionPath()
{
    if (!m_bus.isConnected())
        throw OperationError(QStringLiteral("system bus not reachable: %1").arg(m_bus.lastError().message()));
    // One reason per lookup that failed, shown together if none succeeds.
    QStringList tried;

    const QDBusMessage bySession
        = call(ManagerPath, ManagerInterface, GetSessionByPID, { quint32(::getpid()) });
    if (succeeded(bySession))
        return bySession.arguments().at(0).value<QDBusObjectPath>().path();
    tried << QStringLiteral("GetSessionByPID: %1").arg(login1::errorText(bySession));

    const uint uid = ::getuid();
    const QDBusMessage user = call(ManagerPath, ManagerInterface, GetUser, { quint32(uid) });
    if (succeeded(user)) {
        const QString userPath = user.arguments().at(0).value<QDBusObjectPath>().path();
        const QDBusMessage display
            = call(userPath, PropertiesInterface, Get, { UserInterface, property::Display });
        if (succeeded(display)) {
            const QString path = pathOfStruct(display.arguments().at(0).value<QDBusVariant>().variant());
            // The path "/" stands for no display session, so the search goes on.
            if (!path.isEmpty() && path != QLatin1String("/"))
                return path;
            tried << QStringLiteral("User.Display: none");
        } else {
            tried << QStringLiteral("User.Display: %1").arg(login1::errorText(display));
        }
    } else {
        tried << QStringLiteral("GetUser: %1").arg(login1::errorText(user));
    }

    // Last: the one session of our uid on a seat. Several of them (multi-seat)
    // are ambiguous, and ending the wrong one would lose someone's work.
    const QDBusMessage list = call(ManagerPath, ManagerInterface, ListSessions);
    if (succeeded(list)) {
        QStringList seated;
        for (const login1::SessionEntry& session : login1::sessionList(list)) {
            // Sessions without a seat, such as SSH logins, are left out. One seated session and
            // two SSH logins of our uid leave one candidate, which is returned; two seated ones
            // end in the exception.
            if (session.uid == uid && !session.seat.isEmpty())
                seated << session.path;
        }
        if (seated.size() == 1)
            return seated.first();
        tried << QStringLiteral("ListSessions: %1 seated sessions of uid %2").arg(seated.size()).arg(uid);
    } else {
        tried << QStringLiteral("ListSessions: %1").arg(login1::errorText(list));
    }
    throw OperationError(
        QStringLiteral("logind knows no session of this process (%1)").arg(tried.join(QLatin1String("; "))));
}

void Logind::terminate(const QString& sessionPath)
{
    const QDBusMessage reply = call(sessionPath, SessionInterface, Terminate);
    // Terminate returns no values, so succeeded() would take its empty reply for a failure; the
    // message type alone decides.
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw OperationError(
            QStringLiteral("logind did not end session %1: %2").arg(sessionPath, login1::errorText(reply)));
}

std::optional<double> Logind::idleSeconds(const QString& sessionPath)
{
    // GetAll brings the hint and both timestamps in one reply, at the cost of a single wait.
    const QDBusMessage reply = call(sessionPath, PropertiesInterface, GetAll, { SessionInterface });
    if (!succeeded(reply))
        return std::nullopt;
    const QVariantMap props = qdbus_cast<QVariantMap>(reply.arguments().at(0));
    if (!props.contains(property::IdleHint))
        return std::nullopt;
    if (!props.value(property::IdleHint).toBool())
        return 0.0;
    const quint64 monotonic = props.value(property::IdleSinceHintMonotonic).toULongLong();
    const Clock& clock = Clock::instance();
    // logind's timestamps are in microseconds. With the clock at 12500 ms and the idle mark at
    // 5000000, the result is (12500000 - 5000000) / 1e6 = 7.5 seconds.
    const quint64 now = quint64(clock.monotonicMSecs()) * 1000u;
    // A mark later than now would wrap around in the unsigned subtraction; it falls through to the
    // wall-clock time, as does a missing one.
    if (monotonic > 0 && monotonic <= now)
        return double(now - monotonic) / 1e6;
    const quint64 realtime = props.value(property::IdleSinceHint).toULongLong();
    const quint64 wallNow = quint64(clock.currentDateTime().toMSecsSinceEpoch()) * 1000u;
    // A wall clock that was set back can put the mark in the future; that gives 0 instead of a
    // huge wrapped number.
    if (realtime > 0)
        return realtime <= wallNow ? double(wallNow - realtime) / 1e6 : 0.0;
    return std::nullopt; // idle, but since when is unknown
}

std::optional<double> LogindIdleSource::idleSeconds()
{
    Logind logind(QDBusConnection::systemBus(), kIdleCallTimeoutMs);
    if (m_sessionPath.isEmpty()) {
        try {
            m_sessionPath = logind.ownSessionPath();
        } catch (const OperationError&) {
            return std::nullopt; // no logind here: the source does not answer
        }
    }
    const auto idle = logind.idleSeconds(m_sessionPath);
    if (!idle)
        m_sessionPath.clear(); // look the session up again next time
    return idle;
}

} // namespace agent
