/*
 * Carries out message requests through AdminMessages and turns the results into replies. send
 * returns its outcome to the caller, who answers at once or calls answerWhenConfirmed; in that
 * case the waitAnswered signal later brings the result to answerWait, which sends the reply.
 * setMessages has to come first: before it send throws, while list and answerWhenConfirmed rely on
 * the caller having asked served().
 */
#include "control/MessageCommands.h"

#include "ipc/FrameReader.h"
#include "ipc/control/ControlProtocol.h"
#include "ipc/control/MessageReports.h"
#include "utils/Errors.h"

namespace agent::linux_platform {

MessageCommands::MessageCommands(ServerIPC& control, ControlReplies& replies, QObject* parent)
    : QObject(parent)
    , m_control(control)
    , m_replies(replies)
{ }

// Meant to be called once, as each call adds its connections and drops none of the earlier ones.
void MessageCommands::setMessages(AdminMessages& messages)
{
    m_messages = &messages;
    // A client that goes away cancels its wait.
    connect(&m_control, &ServerIPC::clientDisconnected, &messages, &AdminMessages::cancelWait);
    connect(&messages, &AdminMessages::waitAnswered, this, &MessageCommands::answerWait);
}

ControlOutcome MessageCommands::send(const ControlCaller& caller, const control::Request& request,
    const QList<ServerIPC::ClientId>& ids, int skipped)
{
    if (!m_messages)
        throw AgentError(QStringLiteral("messages are not served"));
    const AdminMessages::Sent sent = m_messages->send(caller.uid, request, ids);
    // The first number is how many sessions were tried, the second how many took the message: 5
    // and 4 when one failed. Only the second becomes the reached count.
    Q_EMIT messagesSent(int(ids.size()), sent.delivered);
    return { sent.delivered, skipped, sent.id };
}

void MessageCommands::answerWhenConfirmed(
    ServerIPC::ClientId id, const QString& messageId, qint64 seconds, int skipped)
{
    m_messages->answerWhenConfirmed(id, messageId, seconds, skipped);
}

// The skipped count comes back in the outcome, as this class keeps nothing about a wait.
void MessageCommands::answerWait(ServerIPC::ClientId id, const AdminMessages::WaitOutcome& outcome)
{
    control::WaitReport report;
    report.reached = outcome.reached;
    report.skipped = outcome.skipped;
    report.confirmed = outcome.confirmed;
    for (const MessageHistory::Delivery& delivery : outcome.missing)
        report.missing.append(ControlReplies::deliveryRow(delivery));
    report.unanswered = outcome.unanswered;
    m_replies.send(id, control::REPLY_CONFIRMED, report.encode());
}

void MessageCommands::list(ServerIPC::ClientId id, const ControlCaller& caller)
{
    QList<control::MessageRow> rows;
    for (const MessageHistory::Message& message : m_messages->listed())
        rows.append(ControlReplies::messageRow(message));
    // The listing goes out as one frame, so the rows are fitted to the largest payload before they
    // are encoded.
    m_replies.send(id, control::REPLY_MESSAGES,
        control::fitMessages(rows, kIpcMaxPayload, m_messages->unreadableNote()).encode());
    m_replies.record(caller, control::commandName(control::Command::Messages), {}, {});
}

} // namespace agent::linux_platform
