#include "ipc/control/MessageReports.h"

#include "ipc/MessageKeys.h"
#include "ipc/pickle/Pickle.h"
#include "log/Format.h"
#include "utils/Errors.h"

#include <algorithm>

namespace agent::control {

namespace {

    // The service writes these replies: a field of another type reads as empty.
    QString textOf(const QVariantMap& map, const QString& key)
    {
        return map.value(key).toString();
    }

    qint64 integer(const QVariantMap& map, const QString& key, qint64 absent)
    {
        const QVariant value = map.value(key);
        return value.userType() == QMetaType::LongLong ? value.toLongLong() : absent;
    }

    QVariantList listOf(const QVariant& value, const char* what)
    {
        if (value.userType() != QMetaType::QVariantList)
            throw AgentError(QStringLiteral("the %1 are not a list").arg(QLatin1String(what)));
        return value.toList();
    }

    QVariantMap mappingOf(const QVariant& value, const char* what)
    {
        if (value.userType() != QMetaType::QVariantMap)
            throw AgentError(QStringLiteral("%1 is not a mapping").arg(QLatin1String(what)));
        return value.toMap();
    }

    QVariantList deliveriesToList(const QList<DeliveryRow>& rows)
    {
        QVariantList list;
        for (const DeliveryRow& row : rows)
            list.append(row.toMap());
        return list;
    }

    QList<DeliveryRow> deliveriesFromList(const QVariant& value, const char* what)
    {
        QList<DeliveryRow> rows;
        for (const QVariant& item : listOf(value, what))
            rows.append(DeliveryRow::fromMap(mappingOf(item, "a session row")));
        return rows;
    }

} // namespace

QString messageTextRefusal(const QString& text)
{
    const int bytes = text.toUtf8().size();
    if (bytes <= kMaxMessageTextBytes)
        return {};
    return QStringLiteral("the message text is %1 bytes long, more than the %2 bytes a message may have")
        .arg(bytes)
        .arg(kMaxMessageTextBytes);
}

QVariantMap DeliveryRow::toMap() const
{
    return { { keys::Connection, connection }, { keys::Uid, uid }, { keys::User, user },
        { keys::LogindSession, logindSession }, { keys::Delivered, delivered },
        { keys::Confirmed, confirmed } };
}

DeliveryRow DeliveryRow::fromMap(const QVariantMap& map)
{
    DeliveryRow row;
    row.connection = integer(map, keys::Connection, -1);
    row.uid = integer(map, keys::Uid, -1);
    row.user = textOf(map, keys::User);
    row.logindSession = textOf(map, keys::LogindSession);
    row.delivered = textOf(map, keys::Delivered);
    row.confirmed = textOf(map, keys::Confirmed);
    return row;
}

QString DeliveryRow::who() const
{
    // The names come from the sessions' agents and logind: one column each.
    return QStringLiteral("%1 %2 %3")
        .arg(connection)
        .arg(user.isEmpty() ? QStringLiteral("-") : untrustedColumn(user),
            logindSession.isEmpty() ? QStringLiteral("-") : untrustedColumn(logindSession));
}

QVariantMap MessageRow::toMap() const
{
    QVariantMap map { { keys::Id, id }, { keys::Time, time }, { keys::CallerUid, callerUid },
        { keys::Caller, caller }, { keys::User, user }, { keys::Level, level }, { keys::Ack, ack },
        { keys::KeepUntil, keepUntil }, { keys::Text, text },
        { keys::Deliveries, deliveriesToList(deliveries) }, { keys::DeliveriesOmitted, deliveriesOmitted } };
    // Only where there is one, as in a plan's row: an older tool lists the
    // others as before.
    if (!group.isEmpty())
        map.insert(keys::Group, group);
    return map;
}

MessageRow MessageRow::fromMap(const QVariantMap& map)
{
    MessageRow row;
    row.id = textOf(map, keys::Id);
    row.time = textOf(map, keys::Time);
    row.callerUid = integer(map, keys::CallerUid, -1);
    row.caller = textOf(map, keys::Caller);
    row.user = textOf(map, keys::User);
    row.group = textOf(map, keys::Group);
    row.level = textOf(map, keys::Level);
    row.ack = map.value(keys::Ack).toBool();
    row.keepUntil = textOf(map, keys::KeepUntil);
    row.text = textOf(map, keys::Text);
    row.deliveries = deliveriesFromList(map.value(keys::Deliveries), "deliveries");
    row.deliveriesOmitted = integer(map, keys::DeliveriesOmitted, 0);
    return row;
}

QByteArray MessagesReply::encode() const
{
    QVariantList list;
    for (const MessageRow& row : rows)
        list.append(row.toMap());
    QVariantMap map { { keys::Messages, list }, { keys::Omitted, omitted } };
    if (!unreadable.isEmpty())
        map.insert(keys::Unreadable, unreadable);
    return pickle::dumps(map);
}

MessagesReply MessagesReply::decode(const QByteArray& payload)
{
    const QVariantMap map = mappingOf(pickle::loads(payload), "the messages reply");
    MessagesReply reply;
    reply.unreadable = textOf(map, keys::Unreadable);
    for (const QVariant& item : listOf(map.value(keys::Messages), "messages"))
        reply.rows.append(MessageRow::fromMap(mappingOf(item, "a message row")));
    reply.omitted = integer(map, keys::Omitted, 0);
    return reply;
}

MessagesReply fitMessages(QList<MessageRow> rows, int limit, const QString& unreadable)
{
    // Each row costs about its encoding alone: rows are added from the
    // newest until the next one does not fit, without encoding the whole
    // reply again for each.
    constexpr int kReplyOverhead = 64;
    qint64 budget = limit - kReplyOverhead - unreadable.toUtf8().size();
    int first = rows.size();
    while (first > 0) {
        MessageRow& row = rows[first - 1];
        qint64 size = pickle::dumps(row.toMap()).size();
        if (size > budget && first == rows.size()) {
            while (size > budget && !row.deliveries.isEmpty()) {
                const int keep = std::min(row.deliveries.size() - 1,
                    int(double(row.deliveries.size()) * double(budget) / double(size)));
                row.deliveriesOmitted += row.deliveries.size() - keep;
                row.deliveries.erase(row.deliveries.begin() + keep, row.deliveries.end());
                size = pickle::dumps(row.toMap()).size();
            }
        }
        if (size > budget)
            break;
        budget -= size;
        --first;
    }
    // The estimate is close, not exact (a row alone carries a header of its
    // own): the whole reply is what must fit, and a row more may.
    const auto fitsFrom = [&](int from) {
        return MessagesReply { rows.mid(from), from, unreadable }.encode().size() <= limit;
    };
    while (first < rows.size() && !fitsFrom(first))
        ++first;
    for (int tries = 0; tries < 4 && first > 0 && fitsFrom(first - 1); ++tries)
        --first;
    return MessagesReply { rows.mid(first), first, unreadable };
}

QByteArray WaitReport::encode() const
{
    return pickle::dumps(
        { { keys::Reached, reached }, { keys::Skipped, skipped }, { keys::Confirmed, confirmed },
            { keys::Missing, deliveriesToList(missing) }, { keys::Unanswered, unanswered } });
}

WaitReport WaitReport::decode(const QByteArray& payload)
{
    const QVariantMap map = mappingOf(pickle::loads(payload), "the confirmations reply");
    WaitReport report;
    report.reached = integer(map, keys::Reached, 0);
    report.skipped = integer(map, keys::Skipped, 0);
    report.confirmed = integer(map, keys::Confirmed, 0);
    report.missing = deliveriesFromList(map.value(keys::Missing), "missing sessions");
    report.unanswered = textOf(map, keys::Unanswered);
    return report;
}

} // namespace agent::control
