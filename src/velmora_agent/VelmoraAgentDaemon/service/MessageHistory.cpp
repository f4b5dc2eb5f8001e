/*
 * Keeps a bounded list of sent messages with the sessions each one reached, and mirrors it to a
 * JSON file. A message enters through add, which gives it its id; delivered and confirm then look
 * it up by that id and change it in place. Every change that succeeds ends in save, which either
 * asks the owner's scheduler for a later writeNow or writes at once. load reverses the JSON
 * conversion and must run before the first add, because it replaces the list and restores the last
 * id that new ids count on from.
 */
#include "MessageHistory.h"

#include "log/Logger.h"
#include "utils/Errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

namespace agent::linux_platform {

namespace {

    // Times are stored in UTC with milliseconds. An invalid time, such as a delivery not yet
    // confirmed, becomes an empty string, which timeOf reads back as invalid.
    QString timeText(const QDateTime& time)
    {
        return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
    }

    QDateTime timeOf(const QJsonValue& value)
    {
        return QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    }

    QJsonObject toJson(const MessageHistory::Delivery& d)
    {
        return QJsonObject { { QStringLiteral("connection"), d.connection }, { QStringLiteral("uid"), d.uid },
            { QStringLiteral("user"), d.user }, { QStringLiteral("logind_session"), d.logindSession },
            { QStringLiteral("delivered"), timeText(d.delivered) },
            { QStringLiteral("confirmed"), timeText(d.confirmed) } };
    }

    // A missing or non-numeric connection or uid becomes -1, the same value a fresh Delivery has,
    // so it is not mistaken for uid 0.
    MessageHistory::Delivery deliveryFromJson(const QJsonObject& o)
    {
        MessageHistory::Delivery d;
        d.connection = qint64(o.value(QStringLiteral("connection")).toDouble(-1));
        d.uid = qint64(o.value(QStringLiteral("uid")).toDouble(-1));
        d.user = o.value(QStringLiteral("user")).toString();
        d.logindSession = o.value(QStringLiteral("logind_session")).toString();
        d.delivered = timeOf(o.value(QStringLiteral("delivered")));
        d.confirmed = timeOf(o.value(QStringLiteral("confirmed")));
        return d;
    }

    QJsonObject toJson(const MessageHistory::Message& m)
    {
        QJsonArray deliveries;
        for (const MessageHistory::Delivery& d : m.deliveries)
            deliveries.append(toJson(d));
        return QJsonObject { { QStringLiteral("id"), m.id }, { QStringLiteral("time"), timeText(m.time) },
            { QStringLiteral("caller_uid"), m.callerUid }, { QStringLiteral("caller"), m.caller },
            { QStringLiteral("user"), m.user }, { QStringLiteral("level"), m.level },
            { QStringLiteral("text"), m.text }, { QStringLiteral("ack"), m.ack },
            { QStringLiteral("keep_until"), timeText(m.keepUntil) },
            { QStringLiteral("deliveries"), deliveries } };
    }

    MessageHistory::Message messageFromJson(const QJsonObject& o)
    {
        MessageHistory::Message m;
        m.id = o.value(QStringLiteral("id")).toString();
        m.time = timeOf(o.value(QStringLiteral("time")));
        m.callerUid = qint64(o.value(QStringLiteral("caller_uid")).toDouble(-1));
        m.caller = o.value(QStringLiteral("caller")).toString();
        m.user = o.value(QStringLiteral("user")).toString();
        m.level = o.value(QStringLiteral("level")).toString();
        m.text = o.value(QStringLiteral("text")).toString();
        m.ack = o.value(QStringLiteral("ack")).toBool();
        m.keepUntil = timeOf(o.value(QStringLiteral("keep_until")));
        const QJsonArray deliveries = o.value(QStringLiteral("deliveries")).toArray();
        for (const QJsonValue& d : deliveries)
            m.deliveries.append(deliveryFromJson(d.toObject()));
        // delivered and confirm find a message by its id alone, so one without an id could never
        // be updated. An array entry that is not an object arrives here as an empty object and is
        // refused the same way.
        if (m.id.isEmpty())
            throw AgentError(QStringLiteral("a message without an id"));
        return m;
    }

} // namespace

QList<MessageHistory::Delivery> MessageHistory::Message::unconfirmed() const
{
    // Without ack no confirmation is expected, so the result is empty even when the message
    // reached sessions.
    QList<Delivery> out;
    if (!ack)
        return out;
    for (const Delivery& d : deliveries) {
        if (!d.confirmed.isValid())
            out.append(d);
    }
    return out;
}

// An empty path means no StateFile, and then load and writeNow do nothing. The limit is at least
// 1, so add never drops the message it has just appended.
MessageHistory::MessageHistory(const QString& path, int limit)
    : m_path(path)
    , m_file(path.isEmpty() ? nullptr : std::make_unique<StateFile>(path))
    , m_limit(std::max(1, limit))
{ }

void MessageHistory::load()
{
    // Cleared before the file is touched, so that an exception from reading leaves an empty
    // history and not the previous one.
    m_messages.clear();
    if (!m_file)
        return;
    m_file->removeStaleTemporaries();
    const std::optional<QByteArray> text = m_file->read();
    if (!text)
        return;
    QString problem;
    const std::optional<QJsonDocument> document = StateFile::parseJson(*text, &problem);
    QList<Message> messages;
    if (document) {
        const QJsonArray array = document->object().value(QStringLiteral("messages")).toArray();
        for (const QJsonValue& value : array) {
            // Caught per entry, so one bad message does not cost the others. Only the first
            // problem is kept for the report.
            try {
                messages.append(messageFromJson(value.toObject()));
            } catch (const AgentError& e) {
                if (problem.isEmpty())
                    problem = e.message();
            }
        }
        m_lastId = qint64(document->object().value(QStringLiteral("last_id")).toDouble());
    }
    m_messages = messages;
    if (problem.isEmpty())
        return;
    // The stored last_id may be lost or too low in a damaged file. With last_id read as 0 and
    // messages 5 and 9 kept, the counter becomes 9 and the next message gets 10, not an id already
    // in the list.
    for (const Message& m : std::as_const(m_messages))
        m_lastId = std::max(m_lastId, m.id.toLongLong());
    // The damaged file has to be set aside before writeNow puts a new one at the same path, or its
    // content would be overwritten. The write is immediate, even where a scheduler is set.
    m_file->setAsideUnreadable(QStringLiteral("message history"), problem,
        QStringLiteral("%1 whole message(s) read from it are kept").arg(m_messages.size()));
    writeNow();
}

void MessageHistory::save() const
{
    if (m_schedule)
        m_schedule();
    else
        writeNow();
}

void MessageHistory::writeNow() const
{
    if (m_path.isEmpty())
        return;
    QJsonArray array;
    for (const Message& m : m_messages)
        array.append(toJson(m));
    // last_id is stored beside the messages because the newest id cannot always be told from the
    // list; ids of dropped messages must not come back after a restart. Mode 0600 keeps the
    // message texts from other users.
    try {
        m_file->write(QJsonDocument(QJsonObject { { QStringLiteral("last_id"), m_lastId },
                                        { QStringLiteral("messages"), array } })
                          .toJson(QJsonDocument::Compact),
            0600);
    } catch (const AgentError& e) {
        // The history is a record, not the message: sending goes on.
        logger.warn(QStringLiteral("Cannot keep the message history: {}"), e.message());
    }
}

QString MessageHistory::add(Message message)
{
    // Any id or deliveries the caller filled in are replaced. The id is returned even when the
    // write fails, since writeNow only logs an AgentError.
    message.id = QString::number(++m_lastId);
    message.deliveries.clear();
    m_messages.append(message);
    // A loop, because load does not apply the limit: with a limit of 200 and 250 messages loaded,
    // the next add makes 251 and drops the oldest 51.
    while (m_messages.size() > m_limit)
        m_messages.removeFirst();
    save();
    return message.id;
}

// The pointer leads into m_messages and holds only until the list next changes, so callers use it
// at once and do not keep it.
MessageHistory::Message* MessageHistory::findMutable(const QString& id)
{
    const auto it
        = std::find_if(m_messages.begin(), m_messages.end(), [&](const Message& m) { return m.id == id; });
    return it == m_messages.end() ? nullptr : &*it;
}

std::optional<MessageHistory::Message> MessageHistory::find(const QString& id) const
{
    const auto it
        = std::find_if(m_messages.cbegin(), m_messages.cend(), [&](const Message& m) { return m.id == id; });
    return it == m_messages.cend() ? std::nullopt : std::optional<Message>(*it);
}

void MessageHistory::delivered(const QString& id, const Delivery& delivery)
{
    delivered(id, QList<Delivery> { delivery });
}

void MessageHistory::delivered(const QString& id, const QList<Delivery>& deliveries)
{
    Message* message = findMutable(id);
    // An unknown id is ignored without an error: the message may already have been dropped for the
    // limit. An empty list causes no write.
    if (!message || deliveries.isEmpty())
        return;
    message->deliveries.append(deliveries);
    save();
}

bool MessageHistory::confirm(const QString& id, qint64 connection, const QDateTime& when)
{
    Message* message = findMutable(id);
    if (!message || !message->ack)
        return false;
    for (Delivery& d : message->deliveries) {
        // Only a delivery still open counts, so a second confirmation from the same connection
        // returns false and the first time stands.
        if (d.connection == connection && !d.confirmed.isValid()) {
            d.confirmed = when;
            save();
            return true;
        }
    }
    return false;
}

QList<MessageHistory::Message> MessageHistory::owedTo(
    const QString& user, qint64 connection, const QDateTime& now) const
{
    QList<Message> owed;
    for (const Message& m : m_messages) {
        // The end of the keep time is exclusive: a message kept until 12:00 is no longer owed at
        // 12:00 exactly. One with an empty user is owed to everyone.
        if (!m.keepUntil.isValid() || m.keepUntil <= now || (!m.user.isEmpty() && m.user != user))
            continue;
        // A delivery already recorded for this connection rules the message out, so asking again
        // after delivered does not send it twice.
        const bool reached = std::any_of(m.deliveries.cbegin(), m.deliveries.cend(),
            [&](const Delivery& d) { return d.connection == connection; });
        if (!reached)
            owed.append(m);
    }
    return owed;
}

} // namespace agent::linux_platform
