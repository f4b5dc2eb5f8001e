/*
 * Turns what the service keeps into the rows, frames and audit entries that answer a control
 * request. The command handlers make rows with the static functions, encode them and pass the
 * bytes to send, or give a reason to refuse. Neither of these writes to the audit, so a handler
 * has to call record as well.
 */
#include "control/ControlReplies.h"

#include "records/AuditLog.h"
#include "utils/Accounts.h"

#include <QJsonValue>

namespace agent::linux_platform {

namespace {

    // A time that is not set becomes an empty string, so the reader can tell it from a real one.
    QString timeText(const QDateTime& time)
    {
        return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
    }

    // A message's text (and target) in the listing: long ones cut, as the tool shows them.
    QString listedText(const QString& text)
    {
        // The ellipsis counts towards the limit. Were the limit 10, a text of 10 would pass whole
        // and one of 11 would become 9 characters and the ellipsis.
        return text.size() <= control::kListedTextChars
            ? text
            : text.left(control::kListedTextChars - 1) + QStringLiteral("…");
    }

} // namespace

ControlReplies::ControlReplies(ServerIPC& control, AuditLog& audit)
    : m_control(control)
    , m_audit(audit)
{ }

void ControlReplies::send(ServerIPC::ClientId id, quint8 kind, const QByteArray& payload)
{
    m_control.send(id, kind, payload);
}

// The payload is the bare reason in UTF-8, not an encoded report.
void ControlReplies::refuse(ServerIPC::ClientId id, const QString& reason)
{
    send(id, control::REPLY_ERROR, reason.toUtf8());
}

// fields is taken by value, so the additions stay out of the caller's object.
void ControlReplies::record(
    const ControlCaller& caller, const QString& command, const QString& user, QJsonObject fields)
{
    fields.insert(QStringLiteral("caller_uid"), qint64(caller.uid));
    // For people reading the audit; null when the uid has none (the uid
    // alone still names the caller).
    const QString account = accounts::nameOf(caller.uid);
    fields.insert(QStringLiteral("caller"), account.isEmpty() ? QJsonValue() : QJsonValue(account));
    // Unknown when the request could not be read.
    fields.insert(QStringLiteral("command"), command.isEmpty() ? QJsonValue() : QJsonValue(command));
    // No user: every session that announced a login.
    if (!user.isEmpty())
        fields.insert(QStringLiteral("user"), user);
    // Success is the default, so a handler that refuses must set "ok" to false itself.
    if (!fields.contains(QStringLiteral("ok")))
        fields.insert(QStringLiteral("ok"), true);
    m_audit.record(QStringLiteral("control"), fields);
}

control::SessionRow ControlReplies::sessionRow(
    ServerIPC::ClientId id, const SessionRegistry::Connection& connection, qint64 nowMs)
{
    control::SessionRow row;
    row.id = qint64(id);
    row.uid = qint64(connection.uid);
    row.user = connection.userName;
    // Whole seconds, cut and not rounded: 2999 ms counts as 2.
    row.seconds = (nowMs - connection.connectedAtMs) / 1000;
    row.logindSession = connection.logindSession;
    return row;
}

// There is no agent connection behind this session, so id keeps the row's default and agent is set
// to false.
control::SessionRow ControlReplies::sessionRow(const SessionBook::Unattended& session)
{
    control::SessionRow row;
    row.uid = session.uid;
    row.user = session.user;
    row.seconds = session.seconds;
    row.logindSession = session.id;
    row.agent = false;
    return row;
}

control::PlanRow ControlReplies::planRow(const LogoffSchedule::Plan& plan)
{
    control::PlanRow row;
    row.id = plan.id;
    row.at = plan.at.toUTC().toString(Qt::ISODate);
    row.user = plan.user;
    row.group = plan.group;
    row.shutdown = plan.shutdown;
    // Drops the warnings already given from the front: with three warnings and one given, the last
    // two are left.
    row.stagesLeft = plan.warnings.mid(plan.warningsGiven);
    row.message = plan.message;
    row.noNewLogins = plan.noNewLogins;
    row.callerUid = plan.callerUid;
    return row;
}

control::DeliveryRow ControlReplies::deliveryRow(const MessageHistory::Delivery& d)
{
    return control::DeliveryRow { d.connection, d.uid, d.user, d.logindSession, timeText(d.delivered),
        timeText(d.confirmed) };
}

control::MessageRow ControlReplies::messageRow(const MessageHistory::Message& m)
{
    control::MessageRow row;
    // Copies the shared facts in one go and must come first, since it would otherwise put the
    // uncut user and text back over the listed ones.
    static_cast<control::MessageFacts&>(row) = m;
    row.user = listedText(m.user);
    row.text = listedText(m.text);
    row.time = timeText(m.time);
    row.keepUntil = timeText(m.keepUntil);
    for (const MessageHistory::Delivery& d : m.deliveries)
        row.deliveries.append(deliveryRow(d));
    return row;
}

} // namespace agent::linux_platform
