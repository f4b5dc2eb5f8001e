#include "messages/AdminMessages.h"

#include "ipc/FrameReader.h"
#include "ipc/control/ControlProtocol.h"
#include "ipc/control/MessageReports.h"
#include "ipc/session/MessageKinds.h"
#include "ipc/session/Messages.h"
#include "log/Logger.h"
#include "sessions/SessionAccess.h"
#include "sessions/SessionHandler.h"
#include "sessions/SessionRegistry.h"
#include "utils/Accounts.h"
#include "utils/Clock.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTimer>
#include <algorithm>

namespace agent::linux_platform {

struct AdminMessages::Waiting
{
    QString id;
    QList<ServerIPC::ClientId> sessions; // reached when it was sent (in this run)
    int skipped = 0;
    QString unanswered; // why the wait cannot be answered
    QTimer* timer = nullptr; // deleted later: it may be the one firing
};

namespace {

    // Absent facts are null in the audit, as in the other records.
    QJsonValue orNull(const QString& text)
    {
        return text.isEmpty() ? QJsonValue() : QJsonValue(text);
    }

    constexpr int kWriteDelayMs = 250;
    // A history that cannot be written is tried again quietly.
    constexpr int kWriteRetryMs = 5000;
    // Message ids are decimal numbers: anything longer names none.
    constexpr int kMaxIdChars = 20;

    // Distinct for each start, so a delivery of an earlier start never passes
    // for one to the new connection with the same id.
    QString newRun()
    {
        return QString::number(QRandomGenerator::system()->generate64(), 16);
    }

    QString timeText(const QDateTime& time)
    {
        return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
    }

} // namespace

AdminMessages::AdminMessages(SessionHandler& sessions, SessionRegistry& registry, const SessionAccess& access,
    MessageHistory& history, AuditLog& audit, QObject* parent)
    : QObject(parent)
    , m_sessions(sessions)
    , m_registry(registry)
    , m_access(access)
    , m_history(history)
    , m_audit(audit)
    , m_run(newRun())
{
    connect(&sessions, &SessionHandler::confirmationReceived, this, &AdminMessages::onConfirmation);
    connect(&sessions, &SessionHandler::loggedIn, this, &AdminMessages::onLogin);
    if (QCoreApplication* application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, [this] {
            answerAllUnanswered(QStringLiteral("the agent service stopped before the wait ended"));
        });
    m_writeSoon = new QTimer(this);
    m_writeSoon->setSingleShot(true);
    connect(m_writeSoon, &QTimer::timeout, this, [this] {
        if (!m_history.flush())
            m_writeSoon->start(kWriteRetryMs);
    });
    // Started by the first change only: a stream of changes (logins, confirmations) cannot put the
    // write off.
    m_history.setWriteLater([this] {
        if (!m_writeSoon->isActive())
            m_writeSoon->start(kWriteDelayMs);
    });
}

AdminMessages::~AdminMessages()
{
    m_history.setWriteLater(nullptr);
    m_history.flush();
}

MessageHistory::Peer AdminMessages::peerOf(
    ServerIPC::ClientId connection, const SessionRegistry::Connection& known) const
{
    return MessageHistory::Peer { m_run, qint64(connection), qint64(known.uid), known.userName,
        known.logindSession };
}

std::optional<MessageHistory::Delivery> AdminMessages::deliver(
    const QByteArray& payload, ServerIPC::ClientId connection, const QDateTime& now)
{
    const SessionRegistry::Connection* known = m_registry.find(connection);
    if (!known || !m_sessions.sendTo({ connection }, MSG_MESSAGE, payload))
        return std::nullopt;
    MessageHistory::Delivery delivery;
    delivery.run = m_run;
    delivery.connection = qint64(connection);
    delivery.uid = qint64(known->uid);
    delivery.user = known->userName;
    delivery.logindSession = known->logindSession;
    delivery.delivered = now;
    return delivery;
}

AdminMessages::Sent AdminMessages::send(
    uid_t callerUid, const control::Request& request, const QList<ServerIPC::ClientId>& sessions)
{
    if (const QString refusal = control::messageTextRefusal(request.text); !refusal.isEmpty())
        throw AgentError(refusal);
    MessageHistory::Message message;
    message.time = Clock::instance().currentDateTime();
    message.callerUid = qint64(callerUid);
    // The uid alone still names the caller.
    message.caller = accounts::nameOf(callerUid);
    if (message.caller.isEmpty())
        message.caller = QStringLiteral("-");
    message.user = request.user;
    message.group = request.group;
    message.level = request.level;
    message.text = request.text;
    message.ack = request.ack;
    if (request.keep > 0)
        message.keepUntil = message.time.addSecs(request.keep);
    message.id = m_history.add(message);
    // While the history cannot be written, nothing goes out that could not
    // be kept (a write is tried first: there may be room again).
    QString error;
    if (m_history.failing() && !m_history.writeNow(&error)) {
        m_history.discard(message.id);
        throw AgentError(
            QStringLiteral("the message was not sent: cannot keep the message history: %1").arg(error));
    }

    Sent sent { message.id, 0 };
    // One payload for all: the same id goes to every session.
    const QByteArray payload = UserMessage { message.level, message.text, message.id, message.ack }.encode();
    QList<MessageHistory::Delivery> deliveries;
    deliveries.reserve(sessions.size());
    for (const ServerIPC::ClientId connection : sessions) {
        if (const std::optional<MessageHistory::Delivery> delivery
            = deliver(payload, connection, message.time))
            deliveries.append(*delivery);
    }
    // One write of the history for all of them, after the frames are out and
    // before the answer: what the tool reports as sent is on disk, so a
    // crash after it neither loses the message nor gives its id again.
    m_history.delivered(message.id, deliveries);
    const bool kept = m_history.flush(&error);
    sent.delivered = int(deliveries.size());
    m_audit.record(QStringLiteral("message"),
        QJsonObject { { QStringLiteral("id"), message.id }, { QStringLiteral("level"), message.level },
            { QStringLiteral("ack"), message.ack },
            { QStringLiteral("keep_until"), orNull(timeText(message.keepUntil)) },
            { QStringLiteral("caller_uid"), message.callerUid }, { QStringLiteral("caller"), message.caller },
            { QStringLiteral("user"), orNull(message.user) },
            { QStringLiteral("group"), orNull(message.group) },
            { QStringLiteral("reached"), sent.delivered } });
    if (!kept)
        throw AgentError(QStringLiteral("the message reached %1 session(s) but cannot be kept in the message "
                                        "history: %2")
                             .arg(sent.delivered)
                             .arg(error));
    return sent;
}

void AdminMessages::answerWhenConfirmed(
    ServerIPC::ClientId client, const QString& id, qint64 seconds, int skipped)
{
    auto waiting = std::make_shared<Waiting>();
    waiting->id = id;
    waiting->skipped = skipped;
    // Held in the history until the wait ends: newer messages do not push it out meanwhile.
    m_history.hold(id);
    if (const std::optional<MessageHistory::Message> message = m_history.find(id)) {
        for (const MessageHistory::Delivery& d : message->deliveries) {
            if (d.run == m_run)
                waiting->sessions.append(ServerIPC::ClientId(d.connection));
        }
    } else {
        waiting->unanswered = QStringLiteral("message %1 is not in the message history").arg(id);
    }
    waiting->timer = new QTimer(this);
    waiting->timer->setSingleShot(true);
    connect(waiting->timer, &QTimer::timeout, this, [this, client] { answer(client, true); });
    waiting->timer->start(int(std::min<qint64>(seconds, INT_MAX / 1000) * 1000));
    m_waiting.insert(client, waiting);
    // Nothing reached, or everyone confirmed already: the answer is now.
    answer(client, false);
}

void AdminMessages::answer(ServerIPC::ClientId client, bool timeUp)
{
    const std::shared_ptr<Waiting> waiting = m_waiting.value(client);
    if (!waiting)
        return;
    const std::optional<MessageHistory::Message> message = m_history.find(waiting->id);
    WaitOutcome report;
    report.reached = waiting->sessions.size();
    report.skipped = waiting->skipped;
    report.unanswered = waiting->unanswered;
    if (!message && report.unanswered.isEmpty())
        report.unanswered = QStringLiteral("message %1 is no longer in the message history").arg(waiting->id);
    if (message) {
        for (const MessageHistory::Delivery& d : message->deliveries) {
            if (d.run != m_run || !waiting->sessions.contains(ServerIPC::ClientId(d.connection)))
                continue;
            if (d.confirmed.isValid())
                ++report.confirmed;
            else
                report.missing.append(d);
        }
    }
    if (!report.missing.isEmpty() && !timeUp && report.unanswered.isEmpty())
        return;
    // The confirmations reported are on disk before the admin hears of them.
    QString error;
    if (report.confirmed > 0 && report.unanswered.isEmpty() && !m_history.flush(&error))
        report.unanswered = QStringLiteral("the confirmations cannot be kept: %1").arg(error);
    cancelWait(client);
    Q_EMIT waitAnswered(client, report);
}

void AdminMessages::cancelWait(ServerIPC::ClientId client)
{
    if (const std::shared_ptr<Waiting> waiting = m_waiting.take(client)) {
        waiting->timer->deleteLater();
        m_history.release(waiting->id);
    }
}

void AdminMessages::answerAllUnanswered(const QString& why)
{
    const QList<ServerIPC::ClientId> clients = m_waiting.keys();
    for (const ServerIPC::ClientId client : clients) {
        m_waiting.value(client)->unanswered = why;
        answer(client, true);
    }
}

void AdminMessages::onConfirmation(ServerIPC::ClientId connection, const QByteArray& payload)
{
    const QString id = QString::fromUtf8(payload.left(kMaxIdChars + 1));
    // A confirmation from a new connection (the agent or the service started
    // again) counts for its logind session's delivery: that must be known first.
    if (id.size() <= kMaxIdChars)
        m_sessions.whenResolved(connection, [this, connection, id] { confirm(connection, id); });
    else
        confirm(connection, id);
}

void AdminMessages::confirm(ServerIPC::ClientId connection, const QString& id)
{
    const SessionRegistry::Connection* known = m_registry.find(connection);
    if (!known)
        return;
    const std::optional<MessageHistory::Message> message = m_history.find(id);
    const QDateTime now = Clock::instance().currentDateTime();
    const MessageHistory::Peer peer = peerOf(connection, *known);
    const auto connected
        = [this](qint64 other) { return m_registry.find(ServerIPC::ClientId(other)) != nullptr; };
    if (!message || !m_history.confirm(id, peer, now, connected)) {
        const QString why = !message ? QStringLiteral("no such message")
            : !message->ack          ? QStringLiteral("it asked for none")
                                     : QStringLiteral("not sent to this session or confirmed already");
        m_refusals.warn(QStringLiteral("uid %1").arg(known->uid),
            format(QStringLiteral("Ignored a confirmation of message {} from session {} (uid {}): {}"),
                untrusted(id), connection, known->uid, why));
        return;
    }
    logger.info(QStringLiteral("Message {} confirmed by user {} (uid {}), session {}"), id,
        untrusted(known->userName), known->uid, connection);
    m_audit.record(QStringLiteral("message_confirmed"),
        QJsonObject { { QStringLiteral("id"), id }, { QStringLiteral("connection"), qint64(connection) },
            { QStringLiteral("uid"), qint64(known->uid) }, { QStringLiteral("user"), known->userName },
            { QStringLiteral("logind_session"), orNull(peer.logindSession) } });
    Q_EMIT confirmedByUser();
    const QList<ServerIPC::ClientId> clients = m_waiting.keys();
    for (const ServerIPC::ClientId client : clients) {
        const std::shared_ptr<Waiting> waiting = m_waiting.value(client);
        if (waiting && waiting->id == id)
            answer(client, false);
    }
}

void AdminMessages::onLogin(ServerIPC::ClientId connection, const QString& user)
{
    // The logind session must be known first: a message is owed once per
    // session, also to an agent that starts again in it.
    m_sessions.whenResolved(connection, [this, connection, user] { deliverOwed(connection, user); });
}

void AdminMessages::deliverOwed(ServerIPC::ClientId connection, const QString& user)
{
    const SessionRegistry::Connection* known = m_registry.find(connection);
    if (!known)
        return;
    // A send that overflows the session closes it: nothing of it is read after one.
    const uid_t uid = known->uid;
    const MessageHistory::Peer peer = peerOf(connection, *known);
    int delivered = 0;
    // Group members are resolved now, as a plan resolves them at each stage.
    const QList<MessageHistory::Message> owed
        = m_history.owedTo(user, peer, Clock::instance().currentDateTime(),
            [this, &user](const QString& group) { return m_access.isMember(user, group); });
    for (const MessageHistory::Message& message : owed) {
        // A kept message of a CONTROL_GROUP member reaches no session of uid 0
        // later either, as it did not when it was sent.
        if (!m_access.reaches(
                message.callerUid, control::Command::Message, SessionAccess::Target { uid, user }))
            continue;
        const QByteArray payload
            = UserMessage { message.level, message.text, message.id, message.ack }.encode();
        if (const std::optional<MessageHistory::Delivery> delivery
            = deliver(payload, connection, Clock::instance().currentDateTime())) {
            m_history.delivered(message.id, *delivery);
            ++delivered;
            logger.info(QStringLiteral("Kept message {} delivered to user {}, session {}"), message.id,
                untrusted(user), connection);
        }
    }
    if (delivered)
        Q_EMIT deliveredLate(delivered);
}

QList<MessageHistory::Message> AdminMessages::listed()
{
    // The listing shows confirmations: they are on disk first, as when a
    // wait reports them.
    m_history.flush();
    return m_history.messages();
}

} // namespace agent::linux_platform
