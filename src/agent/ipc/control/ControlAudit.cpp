#include "ipc/control/ControlAudit.h"

#include "ipc/MessageKeys.h"
#include "ipc/pickle/Pickle.h"
#include "utils/Errors.h"

#include <QVariantList>
#include <QVariantMap>

namespace agent::control {

namespace {

    QString textOf(const QVariantMap& map, const QString& key)
    {
        const QVariant value = map.value(key);
        if (value.isValid() && value.userType() != QMetaType::QString)
            throw AgentError(QStringLiteral("field %1 is not a text").arg(key));
        return value.toString();
    }

} // namespace

QByteArray AuditQuery::encode() const
{
    QVariantMap map;
    if (!since.isEmpty())
        map.insert(keys::Since, since);
    if (!user.isEmpty())
        map.insert(keys::User, user);
    return pickle::dumps(map);
}

AuditQuery AuditQuery::decode(const QByteArray& payload)
{
    const QVariant decoded = pickle::loads(payload);
    if (decoded.userType() != QMetaType::QVariantMap)
        throw AgentError(QStringLiteral("the audit request is not a mapping"));
    const QVariantMap map = decoded.toMap();
    return AuditQuery { textOf(map, keys::Since), textOf(map, keys::User) };
}

QByteArray AuditReply::encode() const
{
    QVariantList list;
    list.reserve(records.size());
    for (const QByteArray& record : records)
        list.append(QString::fromUtf8(record));
    return pickle::dumps({ { keys::Records, list }, { keys::Omitted, omitted } });
}

AuditReply AuditReply::decode(const QByteArray& payload)
{
    const QVariant decoded = pickle::loads(payload);
    const QVariant list = decoded.toMap().value(keys::Records);
    if (decoded.userType() != QMetaType::QVariantMap || list.userType() != QMetaType::QVariantList)
        throw AgentError(QStringLiteral("the audit reply is not a mapping with a list of records"));
    AuditReply reply;
    for (const QVariant& item : list.toList()) {
        if (item.userType() != QMetaType::QString)
            throw AgentError(QStringLiteral("an audit record is not a text"));
        reply.records.append(item.toString().toUtf8());
    }
    reply.omitted = decoded.toMap().value(keys::Omitted).toLongLong();
    return reply;
}

} // namespace agent::control
