#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

// What the control link says about the admins' messages: the history
// (`messages`) and the answer to a message sent with a wait for its
// confirmations. Times travel as ISO 8601 UTC texts, empty when none.
namespace agent::control {

constexpr quint8 REQ_MESSAGES = 0xA6; // empty payload
constexpr quint8 REPLY_MESSAGES = 0x28; // pickled {"messages": [MessageRow mapping, ...]}, oldest first
constexpr quint8 REPLY_CONFIRMED = 0x27; // pickled WaitReport mapping

// One session a message reached.
struct DeliveryRow
{
    qint64 connection = -1;
    qint64 uid = -1;
    QString user;
    QString logindSession;
    QString delivered;
    QString confirmed; // empty: not (yet) confirmed

    QVariantMap toMap() const;
    static DeliveryRow fromMap(const QVariantMap& map);
    // "<connection> <user or -> <logind session or ->", names escaped.
    QString who() const;
};

struct MessageRow
{
    QString id;
    QString time;
    qint64 callerUid = -1;
    QString caller;
    QString user; // empty: everyone
    QString level;
    bool ack = false;
    QString keepUntil;
    QString text;
    QList<DeliveryRow> deliveries;

    QVariantMap toMap() const;
    static MessageRow fromMap(const QVariantMap& map);
};

// unreadable: why the history file could not be read at start (empty: it was).
QByteArray encodeMessages(const QList<MessageRow>& rows, const QString& unreadable = {});
// Throws AgentError (or PickleError) when the payload is not a messages reply.
QList<MessageRow> decodeMessages(const QByteArray& payload, QString* unreadable = nullptr);

// A message sent with a wait: the sessions it reached and skipped, how many
// confirmed, and the ones that did not before the time was up.
struct WaitReport
{
    qint64 reached = 0;
    qint64 skipped = 0;
    qint64 confirmed = 0;
    QList<DeliveryRow> missing;

    QByteArray encode() const;
    // Throws AgentError (or PickleError) when the payload is not a report.
    static WaitReport decode(const QByteArray& payload);
};

} // namespace agent::control
