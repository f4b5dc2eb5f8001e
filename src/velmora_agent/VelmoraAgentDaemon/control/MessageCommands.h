#pragma once

#include "control/ControlReplies.h"
#include "messages/AdminMessages.h"

#include <QList>
#include <QObject>

namespace agent::control {
struct Request;
} // namespace agent::control

namespace agent::linux_platform {

// The message commands: a message sent to the sessions a request reaches
// (answered at once, or once they confirmed it), and the history listed.
class MessageCommands : public QObject
{
    Q_OBJECT

public:
    MessageCommands(ServerIPC& control, ControlReplies& replies, QObject* parent = nullptr);

    // Messages get an id, a history, confirmations and keep times there.
    void setMessages(AdminMessages& messages);
    bool served() const { return m_messages != nullptr; }

    // REQ_SEND message. Throws AgentError when it cannot be sent.
    ControlOutcome send(const ControlCaller& caller, const control::Request& request,
        const QList<ServerIPC::ClientId>& ids, int skipped);
    // The reply waits until the sessions confirmed the message or seconds are up.
    void answerWhenConfirmed(ServerIPC::ClientId id, const QString& messageId, qint64 seconds, int skipped);
    // REQ_MESSAGES.
    void list(ServerIPC::ClientId id, const ControlCaller& caller);

Q_SIGNALS:
    // A message went to this many sessions, of which delivered took it.
    void messagesSent(int sessions, int delivered);

private:
    void answerWait(ServerIPC::ClientId id, const AdminMessages::WaitOutcome& outcome);

    ServerIPC& m_control;
    ControlReplies& m_replies;
    AdminMessages* m_messages = nullptr;
};

} // namespace agent::linux_platform
