/*
 * Encodes and decodes the filters of a sessions request and the rows that answer it, both as
 * pickled mappings. A filter that is not set is left out of the mapping, and its absence is read
 * back as not set. Replies can be cut to a byte limit by dropping rows from the end and counting
 * them, so the reader learns that more matched.
 */
#include "ipc/control/SessionsReport.h"

#include "ipc/MessageKeys.h"
#include "ipc/pickle/Pickle.h"
#include "utils/Errors.h"

#include <QVariantMap>

namespace agent::control {

// The match is exact and case-sensitive, and the empty string is not a state; decode() therefore
// tests for an unset filter before asking here.
bool SessionsQuery::isState(const QString& state)
{
    return state == QLatin1String("active") || state == QLatin1String("idle")
        || state == QLatin1String("locked") || state == QLatin1String("no-agent");
}

QByteArray SessionsQuery::encode() const
{
    QVariantMap map;
    if (!user.isEmpty())
        map.insert(keys::User, user);
    if (!group.isEmpty())
        map.insert(keys::Group, group);
    if (!state.isEmpty())
        map.insert(keys::State, state);
    // 0 is a filter in its own right, so only negative values count as not given.
    if (endingWithin >= 0)
        map.insert(keys::EndingWithin, endingWithin);
    return pickle::dumps(map);
}

SessionsQuery SessionsQuery::decode(const QByteArray& payload)
{
    SessionsQuery query;
    // Must come before loads(), which throws on empty input because it meets no STOP.
    if (payload.isEmpty())
        return query;
    const QVariant decoded = pickle::loads(payload);
    if (decoded.userType() != QMetaType::QVariantMap)
        throw AgentError(QStringLiteral("the sessions request is not a mapping"));
    const QVariantMap map = decoded.toMap();
    for (const QString* key : { &keys::User, &keys::Group, &keys::State }) {
        const QVariant value = map.value(*key);
        if (value.isValid() && value.userType() != QMetaType::QString)
            throw AgentError(QStringLiteral("field %1 is not a text").arg(*key));
    }
    query.user = map.value(keys::User).toString();
    query.group = map.value(keys::Group).toString();
    query.state = map.value(keys::State).toString();
    if (!query.state.isEmpty() && !isState(query.state))
        throw AgentError(
            QStringLiteral("state must be active, idle, locked or no-agent, not '%1'").arg(query.state));
    const QVariant within = map.value(keys::EndingWithin);
    if (within.isValid()) {
        if (within.userType() != QMetaType::LongLong || within.toLongLong() < 0)
            throw AgentError(QStringLiteral("field %1 is not a number of seconds").arg(keys::EndingWithin));
        query.endingWithin = within.toLongLong();
    }
    return query;
}

QByteArray SessionsReply::encode() const
{
    QVariantList list;
    list.reserve(rows.size());
    for (const SessionRow& row : rows)
        list.append(row.toMap());
    return pickle::dumps({ { keys::Sessions, list }, { keys::Omitted, omitted } });
}

QByteArray SessionsReply::encodeWithin(QList<SessionRow> rows, int limit)
{
    // Cut by the measured size of a row: a reply of thousands of rows is
    // encoded a few times, not once for each row left out. The last rows go,
    // as the sessions without an agent come last.
    SessionsReply reply { std::move(rows), 0 };
    QByteArray encoded = reply.encode();
    while (encoded.size() > limit && !reply.rows.isEmpty()) {
        // Leaving aside the bytes around the rows, 1000 rows of 100 bytes against a limit of 60000
        // give perRow 101 and over 40000 / 101 + 1 = 397, so 603 stay. They still take 60300
        // bytes; a second round drops 300 / 101 + 1 = 3, and 600 fit. The + 1 in over makes each
        // round drop at least one row, so the loop ends, and its test for rows keeps this division
        // from a zero.
        const qint64 perRow = encoded.size() / reply.rows.size() + 1;
        const qint64 over = (encoded.size() - limit) / perRow + 1;
        const int drop = int(qMin<qint64>(over, reply.rows.size()));
        reply.rows.erase(reply.rows.end() - drop, reply.rows.end());
        reply.omitted += drop;
        encoded = reply.encode();
    }
    return encoded;
}

SessionsReply SessionsReply::decode(const QByteArray& payload)
{
    const QVariant decoded = pickle::loads(payload);
    // toMap() on a text, a number or a list gives an empty map, so the lookup can precede the
    // check below, which covers both values at once.
    const QVariant list = decoded.toMap().value(keys::Sessions);
    if (decoded.userType() != QMetaType::QVariantMap || list.userType() != QMetaType::QVariantList)
        throw AgentError(QStringLiteral("the sessions reply is not a mapping with a list of sessions"));
    SessionsReply reply;
    for (const QVariant& item : list.toList()) {
        if (item.userType() != QMetaType::QVariantMap)
            throw AgentError(QStringLiteral("a session row is not a mapping"));
        reply.rows.append(SessionRow::fromMap(item.toMap()));
    }
    // A reply without this key reads as 0, nothing omitted.
    reply.omitted = decoded.toMap().value(keys::Omitted).toLongLong();
    return reply;
}

} // namespace agent::control
