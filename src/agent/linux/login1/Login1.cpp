#include "Login1.h"

#include <QDBusArgument>
#include <QDBusObjectPath>

namespace agent::login1 {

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
        list >> row.id >> row.uid >> row.user >> row.seat >> path;
        list.endStructure();
        row.path = path.path();
        rows.append(row);
    }
    list.endArray();
    return rows;
}

QString errorText(const QDBusMessage& reply)
{
    return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
}

} // namespace agent::login1
