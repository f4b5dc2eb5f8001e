#include "control/AuditCommands.h"

#include "ipc/FrameReader.h"
#include "ipc/control/ControlAudit.h"
#include "ipc/control/ControlProtocol.h"
#include "records/AuditLog.h"
#include "utils/Errors.h"

#include <QRunnable>

namespace agent::linux_platform {

AuditCommands::AuditCommands(AuditLog& audit, ControlReplies& replies, QObject* parent)
    : QObject(parent)
    , m_audit(audit)
    , m_replies(replies)
{
    m_reader.setMaxThreadCount(1);
}

AuditCommands::~AuditCommands()
{
    // Its answer is posted to this object: none may come after it is gone.
    m_reader.waitForDone();
}

void AuditCommands::answer(ServerIPC::ClientId id, const ControlCaller& caller, const QByteArray& payload)
{
    const QString command = control::commandName(control::Command::Audit);
    control::AuditQuery query;
    QDateTime since;
    try {
        query = control::AuditQuery::decode(payload);
        since = QDateTime::fromString(query.since, Qt::ISODateWithMs);
        if (!query.since.isEmpty() && !since.isValid())
            throw AgentError(QStringLiteral("since is not an ISO 8601 time: '%1'").arg(query.since));
    } catch (const AgentError& e) {
        m_replies.refuse(id, e.message());
        m_replies.record(caller, command, query.user,
            { { QStringLiteral("ok"), false }, { QStringLiteral("reason"), e.message() } });
        return;
    }
    // One frame holds the answer: the newest records, and how many older
    // ones did not fit. The files are opened and read on the reader's
    // thread (queries waiting for it hold no descriptors); the answer and its
    // record come back to the event loop.
    const QString user = query.user;
    m_reader.start(QRunnable::create([this, id, caller, user, since] {
        using control::AuditReply;
        AuditLog::Tail tail = AuditLog::tailOf(
            m_audit.snapshot(), since, user, kIpcMaxPayload - AuditReply::kFixed, AuditReply::kPerRecord);
        AuditReply answer { std::move(tail.lines), tail.older };
        QByteArray encoded = answer.encode();
        while (encoded.size() > kIpcMaxPayload && !answer.records.isEmpty()) {
            answer.records.removeFirst();
            ++answer.omitted;
            encoded = answer.encode();
        }
        const qint64 records = answer.records.size();
        QMetaObject::invokeMethod(
            this,
            [this, id, caller, user, since, encoded, records, omitted = answer.omitted] {
                answered(id, caller, user, since, encoded, records, omitted);
            },
            Qt::QueuedConnection);
    }));
}

void AuditCommands::answered(ServerIPC::ClientId id, const ControlCaller& caller, const QString& user,
    const QDateTime& since, const QByteArray& encoded, qint64 records, qint64 omitted)
{
    m_replies.send(id, control::REPLY_AUDIT, encoded);
    QJsonObject fields { { QStringLiteral("records"), records }, { QStringLiteral("omitted"), omitted } };
    if (since.isValid())
        fields.insert(QStringLiteral("since"), since.toUTC().toString(Qt::ISODateWithMs));
    m_replies.record(caller, control::commandName(control::Command::Audit), user, fields);
}

} // namespace agent::linux_platform
