#pragma once

#include "ipc/control/ControlProtocol.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The sessions request's filters and its reply, beside ControlProtocol.h.
namespace agent::control {

// Which sessions to list: those of a user, of a group's members, in a
// state, or with a forced end within so many seconds. All given must hold;
// an empty payload (an older tool) lists every session.
struct SessionsQuery
{
    QString user;
    QString group;
    QString state; // active, idle, locked or no-agent
    qint64 endingWithin = -1; // seconds; negative: not given

    bool isEmpty() const { return user.isEmpty() && group.isEmpty() && state.isEmpty() && endingWithin < 0; }
    QByteArray encode() const;
    // Throws AgentError (or PickleError) for a field of the wrong type or an
    // unknown state.
    static SessionsQuery decode(const QByteArray& payload);
    static bool isState(const QString& state);
};

// {"sessions": [row mapping, ...], "omitted": n}: the rows that fit one
// frame, and how many more matched (cut as the audit's reply is).
struct SessionsReply
{
    QList<SessionRow> rows;
    qint64 omitted = 0;

    QByteArray encode() const;
    // The rows as they fit within limit bytes, the rest counted in omitted.
    static QByteArray encodeWithin(QList<SessionRow> rows, int limit);
    // Throws AgentError (or PickleError) when the payload is not a sessions reply.
    static SessionsReply decode(const QByteArray& payload);
};

} // namespace agent::control
