#pragma once

#include "ipc/control/ControlKinds.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

// What the control link says about the admins' messages: the history
// (`messages`) and the answer to a message sent with a wait for its
// confirmations. Times travel as ISO 8601 UTC texts, empty when none.
namespace agent::control {

// A message's text is a window's worth: longer ones are refused by the tool
// and the service, so that a message, and the history that keeps it, stay
// small beside the frame that lists them.
constexpr int kMaxMessageTextBytes = 4096; // UTF-8
// Why text may not be sent as a message; empty when it may.
QString messageTextRefusal(const QString& text);
// The listing cuts texts (of older histories, too) at this many characters.
constexpr int kListedTextChars = 1024;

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

// What an admin's message is, as the service's history keeps it and the
// listing shows it: one set of fields for both.
struct MessageFacts
{
    QString id;
    qint64 callerUid = -1;
    QString caller;
    QString user; // empty: everyone (or the group's members)
    QString group; // the members of this group; empty: user's
    QString level;
    bool ack = false; // the user is to confirm reading it
    QString text;
};

// In the listing, user and text are cut at kListedTextChars, with "…".
struct MessageRow : MessageFacts
{
    QString time;
    QString keepUntil;
    QList<DeliveryRow> deliveries;
    // Sessions reached that did not fit the reply beside the others.
    qint64 deliveriesOmitted = 0;

    QVariantMap toMap() const;
    static MessageRow fromMap(const QVariantMap& map);
};

// The newest messages that fit one frame, and how many older ones did not.
struct MessagesReply
{
    QList<MessageRow> rows;
    qint64 omitted = 0;
    QString unreadable; // why the history file could not be read at start (empty: it was)

    QByteArray encode() const;
    // Throws AgentError (or PickleError) when the payload is not a messages reply.
    static MessagesReply decode(const QByteArray& payload);
};

// The newest rows (oldest first) whose reply, with unreadable, encodes in at
// most limit bytes, the older ones counted as omitted. When the newest alone
// is too large, its sessions are cut to what fits and counted in its
// deliveriesOmitted.
MessagesReply fitMessages(QList<MessageRow> rows, int limit, const QString& unreadable = {});

// A message sent with a wait: the sessions it reached and skipped, how many
// confirmed, and the ones that did not before the time was up. unanswered
// says why the service cannot tell (the confirmations could not be kept, the
// message is gone): the wait did not succeed, whatever the counts say.
struct WaitReport
{
    qint64 reached = 0;
    qint64 skipped = 0;
    qint64 confirmed = 0;
    QList<DeliveryRow> missing;
    QString unanswered;

    QByteArray encode() const;
    // Throws AgentError (or PickleError) when the payload is not a report.
    static WaitReport decode(const QByteArray& payload);
};

} // namespace agent::control
