#include "ipc/control/ControlProtocol.h"

#include "ipc/MessageKeys.h"
#include "ipc/pickle/Pickle.h"
#include "log/Format.h"
#include "utils/Durations.h"
#include "utils/Errors.h"

#include <QDateTime>
#include <QStringList>

namespace agent::control {

namespace {

    QString textField(const QVariantMap& map, const QString& key)
    {
        const QVariant value = map.value(key);
        if (!value.isValid())
            return {};
        if (value.userType() != QMetaType::QString)
            throw AgentError(QStringLiteral("field %1 is not a text").arg(key));
        return value.toString();
    }

    qint64 secondsField(const QVariantMap& map, const QString& key)
    {
        const QVariant value = map.value(key);
        if (!value.isValid())
            return -1;
        bool ok = false;
        const qint64 seconds = value.toLongLong(&ok);
        if (value.userType() != QMetaType::LongLong || !ok || seconds < 0 || seconds > INT_MAX)
            throw AgentError(QStringLiteral("field %1 is not a number of seconds").arg(key));
        return seconds;
    }

    qint64 integerField(const QVariantMap& map, const QString& key, qint64 absent)
    {
        const QVariant value = map.value(key);
        if (!value.isValid())
            return absent;
        if (value.userType() != QMetaType::LongLong)
            throw AgentError(QStringLiteral("field %1 is not an integer").arg(key));
        return value.toLongLong();
    }

    // A planned logoff's fields and the schedule's cancel: absent from a
    // request that has none of them.
    void encodePlanned(const Request& request, QVariantMap* map)
    {
        if (!request.at.isEmpty())
            map->insert(keys::At, request.at);
        if (request.in >= 0)
            map->insert(keys::In, request.in);
        if (request.command == Command::Logoff && !request.text.isEmpty())
            map->insert(keys::Text, request.text);
        if (!request.warnings.isEmpty()) {
            QVariantList warnings;
            for (const qint64 seconds : request.warnings)
                warnings.append(seconds);
            map->insert(keys::Warnings, warnings);
        }
        if (request.noNewLogins)
            map->insert(keys::NoNewLogins, true);
        if (!request.cancel.isEmpty())
            map->insert(keys::Cancel, request.cancel);
    }

    void decodePlanned(const QVariantMap& map, Request* request)
    {
        request->at = textField(map, keys::At);
        request->in = secondsField(map, keys::In);
        request->cancel = textField(map, keys::Cancel);
        const QVariant warnings = map.value(keys::Warnings);
        if (warnings.isValid()) {
            if (warnings.userType() != QMetaType::QVariantList)
                throw AgentError(QStringLiteral("field %1 is not a list").arg(keys::Warnings));
            for (const QVariant& item : warnings.toList()) {
                if (item.userType() != QMetaType::LongLong || item.toLongLong() <= 0
                    || item.toLongLong() > INT_MAX)
                    throw AgentError(
                        QStringLiteral("field %1 holds something else than seconds").arg(keys::Warnings));
                request->warnings.append(item.toLongLong());
            }
        }
        const QVariant noNewLogins = map.value(keys::NoNewLogins);
        if (noNewLogins.isValid() && noNewLogins.userType() != QMetaType::Bool)
            throw AgentError(QStringLiteral("field %1 is not a truth value").arg(keys::NoNewLogins));
        request->noNewLogins = noNewLogins.toBool();
    }

    void checkPlanned(const Request& request)
    {
        const bool timed = !request.at.isEmpty() || request.in >= 0;
        if (timed && request.command != Command::Logoff)
            throw AgentError(QStringLiteral("only logoff takes a time"));
        if (!request.at.isEmpty() && request.in >= 0)
            throw AgentError(QStringLiteral("a planned logoff takes a time or a delay, not both"));
        if (!request.at.isEmpty() && !agent::parseClockTime(request.at))
            throw AgentError(QStringLiteral("the time '%1' is not HH:MM").arg(request.at));
        if (request.in == 0)
            throw AgentError(QStringLiteral("a planned logoff needs a delay above 0"));
        if (!timed && (!request.warnings.isEmpty() || request.noNewLogins))
            throw AgentError(QStringLiteral("warnings and closed logins need a planned logoff"));
        if (!request.cancel.isEmpty() && request.command != Command::Schedule)
            throw AgentError(QStringLiteral("only schedule can cancel"));
    }

    // message --ack, --wait, --keep: only on a message, and a wait only for
    // a message that asks for confirmations.
    void readMessageOptions(const QVariantMap& map, Request* request)
    {
        const QVariant ack = map.value(keys::Ack);
        if (ack.isValid() && ack.userType() != QMetaType::Bool)
            throw AgentError(QStringLiteral("field %1 is not a truth value").arg(keys::Ack));
        request->ack = ack.toBool();
        request->wait = secondsField(map, keys::Wait);
        request->keep = secondsField(map, keys::Keep);
        const bool any = request->ack || request->wait >= 0 || request->keep >= 0;
        if (any && request->command != Command::Message)
            throw AgentError(QStringLiteral("only a message takes ack, wait or keep"));
        if (request->wait >= 0 && !request->ack)
            throw AgentError(QStringLiteral("wait needs ack"));
    }

} // namespace

QList<qint64> defaultLogoffWarnings()
{
    return { 60 * 60, 15 * 60, 5 * 60, 60 };
}

namespace {

    // The row's optional fields: an unknown is left out of the mapping.
    void insertText(QVariantMap* map, const QString& key, const QString& value)
    {
        if (!value.isEmpty())
            map->insert(key, value);
    }

    void insertNumber(QVariantMap* map, const QString& key, const std::optional<qint64>& value)
    {
        if (value)
            map->insert(key, *value);
    }

    std::optional<qint64> optionalInteger(const QVariantMap& map, const QString& key)
    {
        if (!map.contains(key))
            return std::nullopt;
        return integerField(map, key, 0);
    }

    QString column(const QString& text)
    {
        return text.isEmpty() ? QStringLiteral("-") : untrustedColumn(text);
    }

    QString column(const std::optional<qint64>& value)
    {
        return value ? QString::number(*value) : QStringLiteral("-");
    }

    // Local time with its zone, in one field: 2027-01-01T05:00:00+01:00.
    QString localColumn(const QString& utc)
    {
        const QDateTime time = QDateTime::fromString(utc, Qt::ISODate);
        if (!time.isValid())
            return QStringLiteral("-");
        // Local time as a fixed offset: Qt writes a local time's ISO form without its zone.
        const QDateTime local = time.toLocalTime();
        return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
    }

} // namespace

QVariantMap SessionRow::toMap() const
{
    QVariantMap map { { keys::Uid, uid }, { keys::Seconds, seconds }, { keys::Agent, agent } };
    if (id >= 0)
        map.insert(keys::Id, id);
    insertText(&map, keys::User, user);
    insertText(&map, keys::LogindSession, logindSession);
    insertText(&map, keys::State, state);
    insertNumber(&map, keys::IdleSeconds, idleSeconds);
    insertText(&map, keys::LockedSince, lockedSince);
    insertText(&map, keys::EndsAt, endsAt);
    insertNumber(&map, keys::EndsIn, endsIn);
    insertText(&map, keys::EndReason, endReason);
    insertNumber(&map, keys::ExtensionsUsed, extensionsUsed);
    insertNumber(&map, keys::ExtensionsLeft, extensionsLeft);
    insertText(&map, keys::RemoteHost, remoteHost);
    insertText(&map, keys::Seat, seat);
    insertText(&map, keys::Display, display);
    return map;
}

SessionRow SessionRow::fromMap(const QVariantMap& map)
{
    SessionRow row;
    row.id = integerField(map, keys::Id, -1);
    row.uid = integerField(map, keys::Uid, -1);
    row.user = textField(map, keys::User);
    row.seconds = integerField(map, keys::Seconds, 0);
    row.logindSession = textField(map, keys::LogindSession);
    const QVariant agent = map.value(keys::Agent);
    if (agent.isValid() && agent.userType() != QMetaType::Bool)
        throw AgentError(QStringLiteral("field %1 is not a truth value").arg(keys::Agent));
    row.agent = !agent.isValid() || agent.toBool();
    row.state = textField(map, keys::State);
    row.idleSeconds = optionalInteger(map, keys::IdleSeconds);
    row.lockedSince = textField(map, keys::LockedSince);
    row.endsAt = textField(map, keys::EndsAt);
    row.endsIn = optionalInteger(map, keys::EndsIn);
    row.endReason = textField(map, keys::EndReason);
    row.extensionsUsed = optionalInteger(map, keys::ExtensionsUsed);
    row.extensionsLeft = optionalInteger(map, keys::ExtensionsLeft);
    row.remoteHost = textField(map, keys::RemoteHost);
    row.seat = textField(map, keys::Seat);
    row.display = textField(map, keys::Display);
    return row;
}

QString SessionRow::text() const
{
    // Names come from the sessions' agents, logind and the account database:
    // one with a blank, a quote or a control character must not shift a column.
    const QStringList columns { id >= 0 ? QString::number(id) : QStringLiteral("-"), QString::number(uid),
        column(user), QString::number(seconds), column(logindSession),
        agent ? QStringLiteral("yes") : QStringLiteral("no"), column(state), column(idleSeconds),
        localColumn(lockedSince), localColumn(endsAt), column(endsIn), column(endReason),
        column(extensionsUsed), column(extensionsLeft), column(remoteHost), column(seat), column(display) };
    return columns.join(QLatin1Char(' '));
}

QByteArray PolicyReport::encode() const
{
    QVariantMap map { { keys::Idle, idle }, { keys::IdleSource, idleSource },
        { keys::IdleOrigin, idleOrigin }, { keys::MaxSession, maxSession },
        { keys::MaxSessionSource, maxSessionSource }, { keys::MaxSessionOrigin, maxSessionOrigin },
        { keys::Lock, lock }, { keys::LockSource, lockSource }, { keys::LockOrigin, lockOrigin },
        { keys::MaxLocked, maxLocked }, { keys::MaxLockedSource, maxLockedSource },
        { keys::MaxLockedOrigin, maxLockedOrigin } };
    if (!user.isEmpty())
        map.insert(keys::User, user);
    if (!unreadable.isEmpty())
        map.insert(keys::Unreadable, unreadable);
    return pickle::dumps(map);
}

PolicyReport PolicyReport::decode(const QByteArray& payload)
{
    const QVariant decoded = pickle::loads(payload);
    if (decoded.userType() != QMetaType::QVariantMap)
        throw AgentError(QStringLiteral("the policy reply is not a mapping"));
    const QVariantMap map = decoded.toMap();
    PolicyReport report;
    report.user = textField(map, keys::User);
    report.idle = integerField(map, keys::Idle, 0);
    report.idleSource = textField(map, keys::IdleSource);
    report.idleOrigin = textField(map, keys::IdleOrigin);
    report.maxSession = integerField(map, keys::MaxSession, 0);
    report.maxSessionSource = textField(map, keys::MaxSessionSource);
    report.maxSessionOrigin = textField(map, keys::MaxSessionOrigin);
    // An older service sends none: no lock step.
    report.lock = integerField(map, keys::Lock, 0);
    report.lockSource = textField(map, keys::LockSource);
    report.lockOrigin = textField(map, keys::LockOrigin);
    report.maxLocked = integerField(map, keys::MaxLocked, 0);
    report.maxLockedSource = textField(map, keys::MaxLockedSource);
    report.maxLockedOrigin = textField(map, keys::MaxLockedOrigin);
    report.unreadable = textField(map, keys::Unreadable);
    return report;
}

QByteArray SentReport::encode() const
{
    return pickle::dumps({ { keys::Reached, reached }, { keys::Skipped, skipped } });
}

SentReport SentReport::decode(const QByteArray& payload)
{
    const QVariantMap map = pickle::loads(payload).toMap();
    return SentReport { map.value(keys::Reached).toLongLong(), map.value(keys::Skipped).toLongLong() };
}

QByteArray PolicyQuery::encode() const
{
    QVariantMap map;
    if (!user.isEmpty())
        map.insert(keys::User, user);
    return pickle::dumps(map);
}

PolicyQuery PolicyQuery::decode(const QByteArray& payload)
{
    const QVariant user = pickle::loads(payload).toMap().value(keys::User);
    if (user.isValid() && user.userType() != QMetaType::QString)
        throw AgentError(QStringLiteral("field user is not a text"));
    return PolicyQuery { user.toString() };
}

namespace {

    struct CommandWord
    {
        Command command;
        const char* word;
    };
    constexpr CommandWord kCommandWords[] = {
        { Command::Sessions, "sessions" },
        { Command::Message, "message" },
        { Command::Script, "script" },
        { Command::Logoff, "logoff" },
        { Command::Disconnect, "disconnect" },
        { Command::Policy, "policy" },
        { Command::Extend, "extend" },
        { Command::Schedule, "schedule" },
        { Command::Messages, "messages" },
        { Command::Audit, "audit" },
    };

} // namespace

QString commandName(Command command)
{
    for (const CommandWord& entry : kCommandWords) {
        if (entry.command == command)
            return QLatin1String(entry.word);
    }
    return {};
}

std::optional<Command> commandNamed(const QString& name)
{
    for (const CommandWord& entry : kCommandWords) {
        if (name == QLatin1String(entry.word))
            return entry.command;
    }
    return std::nullopt;
}

bool isLevel(const QString& level)
{
    return level == QLatin1String("error") || level == QLatin1String("warning")
        || level == QLatin1String("info");
}

QByteArray Request::encode() const
{
    QVariantMap map;
    map.insert(keys::Command, commandName(command));
    if (!user.isEmpty())
        map.insert(keys::User, user);
    if (!group.isEmpty())
        map.insert(keys::Group, group);
    if (!level.isEmpty())
        map.insert(keys::Level, level);
    if (command == Command::Message || command == Command::Script)
        map.insert(keys::Text, text);
    if (idle >= 0)
        map.insert(keys::Idle, idle);
    if (maxSession >= 0)
        map.insert(keys::MaxSession, maxSession);
    if (lock >= 0)
        map.insert(keys::Lock, lock);
    if (maxLocked >= 0)
        map.insert(keys::MaxLocked, maxLocked);
    if (clear)
        map.insert(keys::Clear, true);
    if (seconds >= 0)
        map.insert(keys::Seconds, seconds);
    encodePlanned(*this, &map);
    if (ack)
        map.insert(keys::Ack, true);
    if (wait >= 0)
        map.insert(keys::Wait, wait);
    if (keep >= 0)
        map.insert(keys::Keep, keep);
    return pickle::dumps(map);
}

Request Request::decode(const QByteArray& payload)
{
    const QVariant decoded = pickle::loads(payload);
    if (decoded.userType() != QMetaType::QVariantMap)
        throw AgentError(QStringLiteral("the request is not a mapping"));
    const QVariantMap map = decoded.toMap();
    Request request;
    const QString command = textField(map, keys::Command);
    request.user = textField(map, keys::User);
    request.group = textField(map, keys::Group);
    if (!request.user.isEmpty() && !request.group.isEmpty())
        throw AgentError(QStringLiteral("a request names a user or a group, not both"));
    request.level = textField(map, keys::Level);
    request.text = textField(map, keys::Text);
    request.idle = secondsField(map, keys::Idle);
    request.maxSession = secondsField(map, keys::MaxSession);
    request.lock = secondsField(map, keys::Lock);
    request.maxLocked = secondsField(map, keys::MaxLocked);
    request.seconds = secondsField(map, keys::Seconds);
    const QVariant clear = map.value(keys::Clear);
    if (clear.isValid() && clear.userType() != QMetaType::Bool)
        throw AgentError(QStringLiteral("field %1 is not a truth value").arg(keys::Clear));
    request.clear = clear.toBool();
    decodePlanned(map, &request);
    const std::optional<Command> known = commandNamed(command);
    if (!known || requestKindOf(*known) != REQ_SEND)
        throw AgentError(QStringLiteral("unknown command '%1'").arg(command));
    request.command = *known;
    if (request.command == Command::Message) {
        if (request.level.isEmpty())
            request.level = QStringLiteral("info");
        if (!isLevel(request.level))
            throw AgentError(QStringLiteral("unknown level '%1'").arg(request.level));
    }
    if (request.command == Command::Policy && request.clear) {
        if ((request.user.isEmpty() && request.group.isEmpty()) || request.idle >= 0
            || request.maxSession >= 0 || request.lock >= 0 || request.maxLocked >= 0)
            throw AgentError(QStringLiteral("clearing a policy needs a user or a group and no limits"));
    } else if (request.command == Command::Policy && request.idle < 0 && request.maxSession < 0
        && request.lock < 0 && request.maxLocked < 0) {
        throw AgentError(QStringLiteral("policy needs idle or maxSession"));
    } else if (request.clear) {
        throw AgentError(QStringLiteral("only policy can clear"));
    }
    if (request.command == Command::Extend && request.seconds <= 0)
        throw AgentError(QStringLiteral("extend needs seconds greater than 0"));
    checkPlanned(request);
    readMessageOptions(map, &request);
    // What a group reaches is resolved when the command (or a plan's step,
    // or a kept message's late session) runs; the schedule lists or cancels
    // plans by id, for no target.
    if (!request.group.isEmpty() && request.command == Command::Schedule)
        throw AgentError(QStringLiteral("schedule takes no group"));
    return request;
}

} // namespace agent::control
