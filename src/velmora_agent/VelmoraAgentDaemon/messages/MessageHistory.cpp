#include "messages/MessageHistory.h"

#include "log/Logger.h"
#include "utils/Errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>

namespace agent::linux_platform {

namespace {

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
        return QJsonObject { { QStringLiteral("run"), d.run }, { QStringLiteral("connection"), d.connection },
            { QStringLiteral("uid"), d.uid }, { QStringLiteral("user"), d.user },
            { QStringLiteral("logind_session"), d.logindSession },
            { QStringLiteral("delivered"), timeText(d.delivered) },
            { QStringLiteral("confirmed"), timeText(d.confirmed) } };
    }

    MessageHistory::Delivery deliveryFromJson(const QJsonObject& o)
    {
        MessageHistory::Delivery d;
        d.run = o.value(QStringLiteral("run")).toString();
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
        QJsonObject o { { QStringLiteral("id"), m.id }, { QStringLiteral("time"), timeText(m.time) },
            { QStringLiteral("caller_uid"), m.callerUid }, { QStringLiteral("caller"), m.caller },
            { QStringLiteral("user"), m.user }, { QStringLiteral("level"), m.level },
            { QStringLiteral("text"), m.text }, { QStringLiteral("ack"), m.ack },
            { QStringLiteral("keep_until"), timeText(m.keepUntil) },
            { QStringLiteral("deliveries"), deliveries } };
        if (!m.group.isEmpty())
            o.insert(QStringLiteral("group"), m.group);
        return o;
    }

    MessageHistory::Message messageFromJson(const QJsonObject& o, int maxDeliveries)
    {
        MessageHistory::Message m;
        m.id = o.value(QStringLiteral("id")).toString();
        m.time = timeOf(o.value(QStringLiteral("time")));
        m.callerUid = qint64(o.value(QStringLiteral("caller_uid")).toDouble(-1));
        m.caller = o.value(QStringLiteral("caller")).toString();
        m.user = o.value(QStringLiteral("user")).toString();
        m.group = o.value(QStringLiteral("group")).toString();
        m.level = o.value(QStringLiteral("level")).toString();
        m.text = o.value(QStringLiteral("text")).toString();
        m.ack = o.value(QStringLiteral("ack")).toBool();
        m.keepUntil = timeOf(o.value(QStringLiteral("keep_until")));
        // An older version recorded every reconnect: the first ones are enough.
        const QJsonArray deliveries = o.value(QStringLiteral("deliveries")).toArray();
        for (int i = 0; i < deliveries.size() && i < maxDeliveries; ++i)
            m.deliveries.append(deliveryFromJson(deliveries.at(i).toObject()));
        if (m.id.isEmpty())
            throw AgentError(QStringLiteral("a message without an id"));
        return m;
    }

    // Whether a delivery went to the session of peer: its logind session (of
    // the same uid: ids repeat after a reboot), or, where logind knows
    // neither, its uid and user (root's agent may announce any user).
    bool sameSession(const MessageHistory::Delivery& d, const MessageHistory::Peer& peer)
    {
        if (d.uid != peer.uid || d.logindSession != peer.logindSession)
            return false;
        return !peer.logindSession.isEmpty() || d.user == peer.user;
    }

    // The highest id a file names, also one cut short or spoilt: "last_id"
    // comes first in it and each message's id after, so the ids it gave are
    // never given again. Quotes inside texts are escaped and match nothing.
    qint64 highestIdIn(const QByteArray& bytes)
    {
        static const QRegularExpression pattern(QStringLiteral("\"(?:last_id\":|id\":\")(\\d{1,15})"));
        qint64 highest = 0;
        QRegularExpressionMatchIterator it = pattern.globalMatch(QString::fromUtf8(bytes));
        while (it.hasNext())
            highest = std::max(highest, it.next().captured(1).toLongLong());
        return highest;
    }

} // namespace

QList<MessageHistory::Delivery> MessageHistory::Message::unconfirmed() const
{
    QList<Delivery> out;
    if (!ack)
        return out;
    for (const Delivery& d : deliveries) {
        if (!d.confirmed.isValid())
            out.append(d);
    }
    return out;
}

MessageHistory::MessageHistory(const QString& path)
    : MessageHistory(path, Bounds {})
{ }

MessageHistory::MessageHistory(const QString& path, Bounds bounds)
    : m_path(path)
    , m_file(path.isEmpty() ? nullptr : std::make_unique<StateFile>(path))
    , m_bounds(bounds)
{
    m_bounds.messages = std::max(1, m_bounds.messages);
    m_bounds.deliveriesPerMessage = std::max(1, m_bounds.deliveriesPerMessage);
    m_bounds.deliveries = std::max(m_bounds.deliveriesPerMessage, m_bounds.deliveries);
}

void MessageHistory::load()
{
    m_messages.clear();
    m_encoded.clear();
    m_unsaved = false;
    if (!m_file)
        return;
    const std::optional<StateFile::JsonAtStart> loaded = m_file->readJsonAtStart();
    if (!loaded)
        return;
    const std::optional<QJsonDocument>& document = loaded->document;
    QString problem = loaded->problem;
    QList<Message> messages;
    if (document) {
        QSet<QString> ids;
        const QJsonArray array = document->object().value(QStringLiteral("messages")).toArray();
        for (const QJsonValue& value : array) {
            try {
                Message m = messageFromJson(value.toObject(), m_bounds.deliveriesPerMessage);
                // An id names one message (a spoilt file may repeat one: the first counts).
                if (!ids.contains(m.id)) {
                    ids.insert(m.id);
                    messages.append(m);
                }
            } catch (const AgentError& e) {
                if (problem.isEmpty())
                    problem = e.message();
            }
        }
        m_lastId = std::max(m_lastId, qint64(document->object().value(QStringLiteral("last_id")).toDouble()));
    }
    m_messages = messages;
    for (const Message& m : std::as_const(m_messages))
        m_lastId = std::max(m_lastId, m.id.toLongLong());
    prune();
    if (problem.isEmpty())
        return;
    // What could not be read may still name ids: they are never given again.
    m_lastId = std::max(m_lastId, highestIdIn(loaded->text));
    m_file->setAsideUnreadable(QStringLiteral("message history"), problem,
        QStringLiteral("%1 whole message(s) read from it are kept").arg(m_messages.size()));
    writeNow();
}

void MessageHistory::save()
{
    m_unsaved = true;
    if (m_schedule)
        m_schedule();
    else
        writeNow();
}

bool MessageHistory::writeNow(QString* error)
{
    m_unsaved = false;
    if (!m_file)
        return true;
    // The document QJsonDocument would write ("last_id" first, compact),
    // from each message's own text: the file is written before answers,
    // and only the messages that changed are encoded again.
    QByteArray content = QByteArrayLiteral("{\"last_id\":") + QByteArray::number(m_lastId)
        + QByteArrayLiteral(",\"messages\":[");
    for (const Message& m : m_messages) {
        auto encoded = m_encoded.find(m.id);
        if (encoded == m_encoded.end())
            encoded = m_encoded.insert(m.id, QJsonDocument(toJson(m)).toJson(QJsonDocument::Compact));
        content += *encoded;
        content += ',';
    }
    if (!m_messages.isEmpty())
        content.chop(1);
    content += "]}";
    try {
        m_file->write(content, 0600);
    } catch (const AgentError& e) {
        m_unsaved = true;
        if (error)
            *error = e.message();
        // Once when it starts failing: a full disk would otherwise repeat it at every change.
        if (!m_failing)
            logger.warn(QStringLiteral("Cannot keep the message history: {}"), e.message());
        m_failing = true;
        return false;
    }
    if (m_failing)
        logger.info(QStringLiteral("The message history {} is written again"), m_path);
    m_failing = false;
    return true;
}

bool MessageHistory::flush(QString* error)
{
    return !m_unsaved || writeNow(error);
}

void MessageHistory::prune()
{
    int deliveries = 0;
    for (const Message& m : m_messages)
        deliveries += m.deliveries.size();
    // The newest is the one being sent: never dropped for the bounds.
    for (auto it = m_messages.begin(); m_messages.size() > 1 && it != m_messages.end() - 1
         && (m_messages.size() > m_bounds.messages || deliveries > m_bounds.deliveries);) {
        if (m_held.contains(it->id)) {
            ++it;
            continue;
        }
        deliveries -= it->deliveries.size();
        m_encoded.remove(it->id);
        it = m_messages.erase(it);
    }
}

QString MessageHistory::add(Message message)
{
    message.id = QString::number(++m_lastId);
    message.deliveries.clear();
    m_messages.append(message);
    prune();
    save();
    return message.id;
}

void MessageHistory::discard(const QString& id)
{
    const auto it
        = std::find_if(m_messages.begin(), m_messages.end(), [&](const Message& m) { return m.id == id; });
    if (it == m_messages.end())
        return;
    m_messages.erase(it);
    m_encoded.remove(id);
    save();
}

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
    if (!message || deliveries.isEmpty())
        return;
    const int room = std::max(0, m_bounds.deliveriesPerMessage - message->deliveries.size());
    message->deliveries.append(deliveries.mid(0, room));
    if (deliveries.size() > room)
        logger.warn(
            QStringLiteral("Message {}: {} session(s) it reached are not in the message history, which "
                           "keeps {} per message"),
            id, deliveries.size() - room, m_bounds.deliveriesPerMessage);
    else if (message->deliveries.size() == m_bounds.deliveriesPerMessage && message->keepUntil.isValid())
        logger.warn(QStringLiteral("Kept message {} reached {} sessions, the most the message history keeps "
                                   "for one message: later sessions do not get it"),
            id, m_bounds.deliveriesPerMessage);
    m_encoded.remove(id);
    prune();
    save();
}

bool MessageHistory::confirm(const QString& id, const Peer& by, const QDateTime& when,
    const std::function<bool(qint64 connection)>& connected)
{
    Message* message = findMutable(id);
    if (!message || !message->ack)
        return false;
    QList<Delivery>& deliveries = message->deliveries;
    auto it = std::find_if(deliveries.begin(), deliveries.end(),
        [&](const Delivery& d) { return d.run == by.run && d.connection == by.connection; });
    if (it == deliveries.end()) {
        // The connection it reached is gone: the same user in the same
        // logind session confirms for it (the dialog outlives a reconnect).
        it = std::find_if(deliveries.begin(), deliveries.end(), [&](const Delivery& d) {
            const bool gone = d.run != by.run || !connected(d.connection);
            return gone && !d.confirmed.isValid() && sameSession(d, by);
        });
    }
    if (it == deliveries.end() || it->uid != by.uid || it->confirmed.isValid())
        return false;
    it->confirmed = when;
    m_encoded.remove(id);
    save();
    return true;
}

QList<MessageHistory::Message> MessageHistory::owedTo(const QString& user, const Peer& peer,
    const QDateTime& now, const std::function<bool(const QString& group)>& isMember) const
{
    const auto got = [&peer](const Delivery& d) {
        return (d.run == peer.run && d.connection == peer.connection) || sameSession(d, peer);
    };
    QList<Message> owed;
    for (const Message& m : m_messages) {
        if (!m.keepUntil.isValid() || m.keepUntil <= now || (!m.user.isEmpty() && m.user != user)
            || m.deliveries.size() >= m_bounds.deliveriesPerMessage)
            continue;
        // A group's message is its members' as they are now; it never
        // falls back to everyone.
        if (!m.group.isEmpty() && !(isMember && isMember(m.group)))
            continue;
        if (std::none_of(m.deliveries.cbegin(), m.deliveries.cend(), got))
            owed.append(m);
    }
    return owed;
}

void MessageHistory::hold(const QString& id)
{
    ++m_held[id];
}

void MessageHistory::release(const QString& id)
{
    const auto it = m_held.find(id);
    if (it == m_held.end())
        return;
    if (--*it > 0)
        return;
    m_held.erase(it);
    // What waited beyond the bounds goes now.
    const int before = m_messages.size();
    prune();
    if (m_messages.size() != before)
        save();
}

} // namespace agent::linux_platform
