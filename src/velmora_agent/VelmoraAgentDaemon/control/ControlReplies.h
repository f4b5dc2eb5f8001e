#pragma once

#include "ipc/control/ControlProtocol.h"
#include "ipc/control/MessageReports.h"
#include "ipc/control/ScheduleReport.h"
#include "ipc/server/ServerIPC.h"
#include "logind/SessionBook.h"
#include "messages/MessageHistory.h"
#include "schedule/LogoffSchedule.h"
#include "sessions/SessionRegistry.h"

#include <QJsonObject>
#include <QString>
#include <sys/types.h>

namespace agent::linux_platform {

class AuditLog;

// Who sent a control request, as the kernel says.
struct ControlCaller
{
    uid_t uid = uid_t(-1);
    bool privileged = false; // root, or the service's own user
    bool delegated = false; // polkit granted this request's action
};

// What a command sent to sessions did.
struct ControlOutcome
{
    ControlOutcome(int reached, int skipped, const QString& messageId = {})
        : reached(reached)
        , skipped(skipped)
        , messageId(messageId)
    { }
    int reached = 0;
    int skipped = 0;
    QString messageId; // a message's, when one was sent
};

// The one place that answers velmora-agentctl: the reply rows made from what
// the service keeps, the reply frames and the "control" audit record of
// each request. The command handlers decide; this says it on the wire.
class ControlReplies
{
public:
    ControlReplies(ServerIPC& control, AuditLog& audit);

    // The tool closes the connection once it has read the reply.
    void send(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload);
    void refuse(ServerIPC::ClientId id, const QString& reason);
    // Who asked for what: the audit's "control" record.
    void record(const ControlCaller& caller, const QString& command, const QString& user, QJsonObject fields);

    static control::SessionRow sessionRow(
        ServerIPC::ClientId id, const SessionRegistry::Connection& connection, qint64 nowMs);
    static control::SessionRow sessionRow(const SessionBook::Unattended& session);
    static control::PlanRow planRow(const LogoffSchedule::Plan& plan);
    static control::DeliveryRow deliveryRow(const MessageHistory::Delivery& delivery);
    // A message in the listing: long texts cut, as the tool shows them.
    static control::MessageRow messageRow(const MessageHistory::Message& message);

private:
    ServerIPC& m_control;
    AuditLog& m_audit;
};

} // namespace agent::linux_platform
