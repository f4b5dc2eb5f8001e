#pragma once

#include "ipc/server/ServerIPC.h"
#include "log/RateLimiter.h"
#include "messages/MessageHistory.h"
#include "records/AuditLog.h"
#include "sessions/SessionRegistry.h"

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

class SessionAccess;
class SessionHandler;

// The admins' messages once they leave the control link: each gets an id,
// goes into the history with the sessions it reached and is audited; the
// users' confirmations (REQ_ACK) are checked against what their own
// connection (or, after a reconnect or a restart, their own session) was
// sent; an admin who waits for them is answered when all came or the time is
// up, without holding up the service; a message kept for a while also
// reaches the sessions of its users that log in meanwhile. What the admin is
// told was sent or confirmed is in the history's file before the answer; the
// control link's handler says it to the admin.
class AdminMessages : public QObject
{
    Q_OBJECT

public:
    AdminMessages(SessionHandler& sessions, SessionRegistry& registry, const SessionAccess& access,
        MessageHistory& history, AuditLog& audit, QObject* parent = nullptr);
    ~AdminMessages() override;

    struct Sent
    {
        QString id;
        int delivered = 0;
    };
    // Sends the admin's message to the sessions and records it. Throws
    // AgentError, sending nothing, when the text is too long or the history
    // cannot be written (since an earlier failure), and, after sending, when
    // the history's write fails now.
    Sent send(uid_t callerUid, const control::Request& request, const QList<ServerIPC::ClientId>& sessions);
    // What a wait for confirmations came to.
    struct WaitOutcome
    {
        qint64 reached = 0;
        qint64 skipped = 0;
        qint64 confirmed = 0;
        QList<MessageHistory::Delivery> missing; // reached, not confirmed
        QString unanswered; // why the wait could not be answered
    };
    // Answers the control client (waitAnswered) once every session the
    // message reached has confirmed it, or after seconds with those that did not.
    void answerWhenConfirmed(ServerIPC::ClientId client, const QString& id, qint64 seconds, int skipped);
    // The client went away: its wait ends unanswered.
    void cancelWait(ServerIPC::ClientId client);

    // The history for a listing, its confirmations on disk first (as when a
    // wait reports them).
    QList<MessageHistory::Message> listed();
    // Why the history file was kept aside at start; empty when it was read.
    QString unreadableNote() const { return m_history.unreadableNote(); }

Q_SIGNALS:
    void waitAnswered(
        agent::ServerIPC::ClientId client, const agent::linux_platform::AdminMessages::WaitOutcome& outcome);
    // A user confirmed reading a message.
    void confirmedByUser();
    // A kept message reached a session that logged in after it was sent.
    void deliveredLate(int sessions);

private:
    struct Waiting;

    void onConfirmation(ServerIPC::ClientId connection, const QByteArray& payload);
    void confirm(ServerIPC::ClientId connection, const QString& id);
    void onLogin(ServerIPC::ClientId connection, const QString& user);
    void deliverOwed(ServerIPC::ClientId connection, const QString& user);
    // Sends the message to one session; what the history records of it, or
    // nothing when the session did not take it.
    std::optional<MessageHistory::Delivery> deliver(
        const QByteArray& payload, ServerIPC::ClientId connection, const QDateTime& now);
    // Answers the waiting client if every session has confirmed (or always).
    void answer(ServerIPC::ClientId client, bool timeUp);
    // Waits still open when the service stops are answered, not dropped.
    void answerAllUnanswered(const QString& why);
    MessageHistory::Peer peerOf(
        ServerIPC::ClientId connection, const SessionRegistry::Connection& known) const;

    SessionHandler& m_sessions;
    SessionRegistry& m_registry;
    const SessionAccess& m_access;
    MessageHistory& m_history;
    AuditLog& m_audit;
    QHash<ServerIPC::ClientId, std::shared_ptr<Waiting>> m_waiting; // by control client
    RateLimiter m_refusals { 5 }; // any local user can send a confirmation (REQ_ACK)
    // This start of the service: connection ids start again at each one.
    const QString m_run;
    // What is not reported at once (late deliveries, confirmations nobody
    // waits for) is written shortly after the first change, once for all
    // that come meanwhile; later changes do not put it off.
    QTimer* m_writeSoon;
};

} // namespace agent::linux_platform
