#include "Login1.h"

#include "utils/IdleHold.h"

#include <QDBusArgument>
#include <QDBusObjectPath>

namespace agent::login1 {

namespace {

    // The uid of a User property, a (uo) structure; -1 for anything else.
    uint userOf(const QVariant& value)
    {
        if (!value.canConvert<QDBusArgument>())
            return uint(-1);
        // Const matters: it selects the reading overload of beginStructure(), where the non-const
        // one would start writing.
        const QDBusArgument argument = value.value<QDBusArgument>();
        if (argument.currentSignature() != QLatin1String("(uo)"))
            return uint(-1);
        uint uid = uint(-1);
        QDBusObjectPath path;
        argument.beginStructure();
        argument >> uid >> path;
        argument.endStructure();
        return uid;
    }

    // The id of a Seat property, a (so) structure; empty for anything else.
    QString seatOf(const QVariant& value)
    {
        if (!value.canConvert<QDBusArgument>())
            return {};
        const QDBusArgument argument = value.value<QDBusArgument>();
        if (argument.currentSignature() != QLatin1String("(so)"))
            return {};
        QString id;
        QDBusObjectPath path;
        argument.beginStructure();
        argument >> id >> path;
        argument.endStructure();
        return id;
    }

} // namespace

QList<SessionEntry> sessionList(const QDBusMessage& reply)
{
    QList<SessionEntry> rows;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()
        || reply.arguments().first().userType() != qMetaTypeId<QDBusArgument>())
        return rows;
    const QDBusArgument list = reply.arguments().first().value<QDBusArgument>();
    if (list.currentSignature() != QLatin1String("a(susso)"))
        return rows;
    list.beginArray();
    while (!list.atEnd()) {
        SessionEntry row;
        QDBusObjectPath path;
        list.beginStructure();
        // The order follows the signature susso: id, uid, user, seat, object path.
        list >> row.id >> row.uid >> row.user >> row.seat >> path;
        list.endStructure();
        row.path = path.path();
        rows.append(row);
    }
    list.endArray();
    return rows;
}

bool Inhibitor::inhibitsIdle() const
{
    return mode == QLatin1String("block") && what.split(QLatin1Char(':')).contains(QLatin1String("idle"));
}

QList<Inhibitor> inhibitorList(const QDBusMessage& reply)
{
    QList<Inhibitor> rows;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()
        || reply.arguments().first().userType() != qMetaTypeId<QDBusArgument>())
        return rows;
    const QDBusArgument list = reply.arguments().first().value<QDBusArgument>();
    if (list.currentSignature() != QLatin1String("a(ssssuu)"))
        return rows;
    list.beginArray();
    while (!list.atEnd()) {
        Inhibitor row;
        list.beginStructure();
        list >> row.what >> row.who >> row.why >> row.mode >> row.uid >> row.pid;
        list.endStructure();
        // The inhibiting program's own words: cut once here for every reader.
        row.who = IdleHold::holderText(row.who);
        row.why = IdleHold::holderText(row.why);
        rows.append(row);
    }
    list.endArray();
    return rows;
}

QVariantMap propertyMap(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    const QVariant value = reply.arguments().first();
    // A map still in wire form is demarshalled here; one that is already a QVariantMap falls
    // through to toMap(), which gives an empty map for other types.
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    return value.toMap();
}

std::optional<SessionProperties> sessionProperties(const QVariantMap& properties)
{
    SessionProperties session;
    session.id = properties.value(property::Id).toString();
    if (session.id.isEmpty())
        return std::nullopt;
    session.uid = userOf(properties.value(property::User));
    session.user = properties.value(property::Name).toString();
    session.sessionClass = properties.value(property::Class).toString();
    session.type = properties.value(property::Type).toString();
    session.state = properties.value(property::State).toString();
    session.startUs = qint64(properties.value(property::TimestampMonotonic).toULongLong());
    session.idle = properties.value(property::IdleHint).toBool();
    session.locked = properties.value(property::LockedHint).toBool();
    session.idleSinceUs = qint64(properties.value(property::IdleSinceHintMonotonic).toULongLong());
    session.remoteHost = properties.value(property::RemoteHost).toString();
    session.seat = seatOf(properties.value(property::Seat));
    session.display = properties.value(property::Display).toString();
    session.locked = properties.value(property::LockedHint).toBool();
    return session;
}

QString errorText(const QDBusMessage& reply)
{
    return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
}

} // namespace agent::login1
