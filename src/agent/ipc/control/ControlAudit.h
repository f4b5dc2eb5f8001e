#pragma once

#include "ipc/control/ControlKinds.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The audit request of the control link (velmora-agentctl audit): which
// records the admin asks for and the records the service answers with. Both
// sides live here, beside ControlProtocol.h.
namespace agent::control {

// Records at or after since (ISO 8601 UTC; empty: all) of user (empty: all).
struct AuditQuery
{
    QString since;
    QString user;

    QByteArray encode() const;
    // Throws AgentError (or PickleError) when a field is not a text.
    static AuditQuery decode(const QByteArray& payload);
};

// The records, newest last, each one line of the audit file (a JSON object),
// and how many older ones matched but were left out to fit one frame.
struct AuditReply
{
    QList<QByteArray> records;
    qint64 omitted = 0;

    QByteArray encode() const;
    // Throws AgentError (or PickleError) when the payload is not such a reply.
    static AuditReply decode(const QByteArray& payload);

    // What a record costs in the encoded reply besides its bytes: the opcode
    // and length of a text (5), and a share of the list's marks; and what the
    // reply costs besides its records. encode() is to be checked against the
    // frame all the same.
    static constexpr int kPerRecord = 6;
    static constexpr int kFixed = 256;
};

} // namespace agent::control
