#pragma once

#include "AuditLog.h"
#include "MessageHistory.h"
#include "ipc/ServerIPC.h"
#include "log/RateLimiter.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <memory>
#include <optional>
#include <sys/types.h>

class QTimer;

namespace agent::control {
struct Request;
} // namespace agent::control

namespace agent::linux_platform {

class SessionHandler;
class SessionRegistry;

// The admins' messages once they leave the control link: each gets an id,
// goes into the history with the sessions it reached and is audited; the
// users' confirmations (REQ_ACK) are checked against what their own
// connection was sent; an admin who waits for them is answered when all came
// or the time is up, without holding up the service; a message kept for a
// while also reaches the sessions of its users that log in meanwhile.
class AdminMessages : public QObject
{
    Q_OBJECT

public:
    AdminMessages(ServerIPC& control, SessionHandler& sessions, SessionRegistry& registry,
        MessageHistory& history, AuditLog& audit, QObject* parent = nullptr);
    ~AdminMessages() override;

    struct Sent
    {
        QString id;
        int delivered = 0;
    };
    // Sends the admin's message to the sessions and records it.
    Sent send(uid_t callerUid, const control::Request& request, const QList<ServerIPC::ClientId>& sessions);
    // Answers the control client once every session the message reached has
    // confirmed it, or after seconds with those that did not. A client that
    // goes away cancels the wait.
    void answerWhenConfirmed(ServerIPC::ClientId client, const QString& id, qint64 seconds, int skipped);

    // The history as the control link's REPLY_MESSAGES payload.
    QByteArray listing() const;

Q_SIGNALS:
    // A user confirmed reading a message.
    void acknowledged();
    // A kept message reached a session that logged in after it was sent.
    void deliveredLate(int sessions);

private:
    struct Waiting;

    void onAck(ServerIPC::ClientId session, const QByteArray& payload);
    void onLogin(ServerIPC::ClientId session, const QString& user);
    void deliverOwed(ServerIPC::ClientId session, const QString& user);
    // Sends the message to one session; what the history records of it, or
    // nothing when the session did not take it.
    std::optional<MessageHistory::Delivery> deliver(
        const QByteArray& payload, ServerIPC::ClientId session, const QDateTime& now);
    // Answers the waiting client if every session has confirmed (or always).
    void answer(ServerIPC::ClientId client, bool timeUp);
    void forget(ServerIPC::ClientId client);
    QString logindSessionOf(ServerIPC::ClientId session) const;

    ServerIPC& m_control;
    SessionHandler& m_sessions;
    SessionRegistry& m_registry;
    MessageHistory& m_history;
    AuditLog& m_audit;
    QHash<ServerIPC::ClientId, std::shared_ptr<Waiting>> m_waiting; // by control client
    RateLimiter m_refusals { 5 }; // any local user can send REQ_ACK
    // The history's file is written shortly after a change, once for all of
    // a message's sessions.
    QTimer* m_writeSoon;
};

} // namespace agent::linux_platform
