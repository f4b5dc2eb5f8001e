#pragma once

#include "control/ControlReplies.h"

#include <QDateTime>
#include <QObject>
#include <QThreadPool>

namespace agent::linux_platform {

class AuditLog;

// The audit command: the newest records of the trail (of a user, since a
// time) that fit one reply.
class AuditCommands : public QObject
{
    Q_OBJECT

public:
    AuditCommands(AuditLog& audit, ControlReplies& replies, QObject* parent = nullptr);
    // Waits for a query being read.
    ~AuditCommands() override;

    // REQ_AUDIT: answered later, once the files are read.
    void answer(ServerIPC::ClientId id, const ControlCaller& caller, const QByteArray& payload);

private:
    void answered(ServerIPC::ClientId id, const ControlCaller& caller, const QString& user,
        const QDateTime& since, const QByteArray& encoded, qint64 records, qint64 omitted);

    AuditLog& m_audit;
    ControlReplies& m_replies;
    // Audit queries read the files on a thread of their own, one at a time:
    // the event loop goes on serving sessions however large the trail.
    QThreadPool m_reader;
};

} // namespace agent::linux_platform
