#include "ipc/ControlProtocol.h"

#include "ipc/pickle/Pickle.h"
#include "log/Format.h"
#include "utils/Errors.h"

namespace agent::linux_platform::control {

namespace {

    const QString kCommand = QStringLiteral("command");
    const QString kUser = QStringLiteral("user");
    const QString kLevel = QStringLiteral("level");
    const QString kText = QStringLiteral("text");
    const QString kIdle = QStringLiteral("idle");
    const QString kMaxSession = QStringLiteral("maxSession");
    const QString kClear = QStringLiteral("clear");

    // A missing key reads as an empty text, so the caller cannot tell an absent field from an
    // empty one. The type is compared first because toString() would turn a number such as 5 into
    // the text "5".
    QString textField(const QVariantMap& map, const QString& key)
    {
        const QVariant value = map.value(key);
        if (!value.isValid())
            return {};
        if (value.userType() != QMetaType::QString)
            throw AgentError(QStringLiteral("field %1 is not a text").arg(key));
        return value.toString();
    }

    // A missing key reads as -1, the not-given value of Request, while 0 is accepted as given;
    // callers that need more than 0 check that themselves. The type test is needed beside ok: the
    // text "60" converts with ok true and is still refused. 2147483647 passes, 2147483648 throws.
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

    // Unlike secondsField() this sets no range, so negative numbers pass, and the caller picks the
    // value that stands for a missing key.
    qint64 integerField(const QVariantMap& map, const QString& key, qint64 absent)
    {
        const QVariant value = map.value(key);
        if (!value.isValid())
            return absent;
        if (value.userType() != QMetaType::LongLong)
            throw AgentError(QStringLiteral("field %1 is not an integer").arg(key));
        return value.toLongLong();
    }

    const QString kSessions = QStringLiteral("sessions");
    const QString kId = QStringLiteral("id");
    const QString kUid = QStringLiteral("uid");
    const QString kSeconds = QStringLiteral("seconds");
    const QString kLogindSession = QStringLiteral("logind_session");
    const QString kAgent = QStringLiteral("agent");

} // namespace

QVariantMap SessionRow::toMap() const
{
    QVariantMap map { { kUid, uid }, { kSeconds, seconds }, { kAgent, agent } };
    if (id >= 0)
        map.insert(kId, id);
    if (!user.isEmpty())
        map.insert(kUser, user);
    if (!logindSession.isEmpty())
        map.insert(kLogindSession, logindSession);
    return map;
}

SessionRow SessionRow::fromMap(const QVariantMap& map)
{
    SessionRow row;
    row.id = integerField(map, kId, -1);
    row.uid = integerField(map, kUid, -1);
    row.user = textField(map, kUser);
    row.seconds = integerField(map, kSeconds, 0);
    row.logindSession = textField(map, kLogindSession);
    const QVariant agent = map.value(kAgent);
    if (agent.isValid() && agent.userType() != QMetaType::Bool)
        throw AgentError(QStringLiteral("field %1 is not a truth value").arg(kAgent));
    row.agent = !agent.isValid() || agent.toBool();
    return row;
}

// Both forms start with id, uid, name and seconds, so a reader can take the first four columns
// alike. Without an agent, uid 1000 with no name, 90 seconds and no known session gives "- 1000 -
// 90 no-agent -".
QString SessionRow::text() const
{
    // Names come from the sessions' agents and the account database: one
    // with a blank, a quote or a control character must not shift a column.
    const QString name = user.isEmpty() ? QStringLiteral("-") : untrustedColumn(user);
    if (agent)
        return QStringLiteral("%1 %2 %3 %4").arg(id).arg(uid).arg(name).arg(seconds);
    return QStringLiteral("- %1 %2 %3 no-agent %4")
        .arg(uid)
        .arg(name)
        .arg(seconds)
        .arg(logindSession.isEmpty() ? QStringLiteral("-") : untrustedColumn(logindSession));
}

QByteArray PolicyReport::encode() const
{
    QVariantMap map { { kIdle, idle }, { QStringLiteral("idleSource"), idleSource },
        { QStringLiteral("idleOrigin"), idleOrigin }, { kMaxSession, maxSession },
        { QStringLiteral("maxSessionSource"), maxSessionSource },
        { QStringLiteral("maxSessionOrigin"), maxSessionOrigin } };
    if (!user.isEmpty())
        map.insert(kUser, user);
    return pickle::dumps(map);
}

PolicyReport PolicyReport::decode(const QByteArray& payload)
{
    const QVariant decoded = pickle::loads(payload);
    if (decoded.userType() != QMetaType::QVariantMap)
        throw AgentError(QStringLiteral("the policy reply is not a mapping"));
    const QVariantMap map = decoded.toMap();
    PolicyReport report;
    report.user = textField(map, kUser);
    report.idle = integerField(map, kIdle, 0);
    report.idleSource = textField(map, QStringLiteral("idleSource"));
    report.idleOrigin = textField(map, QStringLiteral("idleOrigin"));
    report.maxSession = integerField(map, kMaxSession, 0);
    report.maxSessionSource = textField(map, QStringLiteral("maxSessionSource"));
    report.maxSessionOrigin = textField(map, QStringLiteral("maxSessionOrigin"));
    return report;
}

QByteArray encodeSessions(const QList<SessionRow>& rows)
{
    QVariantList list;
    list.reserve(rows.size());
    for (const SessionRow& row : rows)
        list.append(row.toMap());
    return pickle::dumps({ { kSessions, list } });
}

QList<SessionRow> decodeSessions(const QByteArray& payload)
{
    const QVariant decoded = pickle::loads(payload);
    const QVariant list = decoded.toMap().value(kSessions);
    if (decoded.userType() != QMetaType::QVariantMap || list.userType() != QMetaType::QVariantList)
        throw AgentError(QStringLiteral("the sessions reply is not a mapping with a list of sessions"));
    QList<SessionRow> rows;
    for (const QVariant& item : list.toList()) {
        if (item.userType() != QMetaType::QVariantMap)
            throw AgentError(QStringLiteral("a session row is not a mapping"));
        rows.append(SessionRow::fromMap(item.toMap()));
    }
    return rows;
}

bool isCommand(const QString& name)
{
    static const QStringList commands { QStringLiteral("message"), QStringLiteral("script"),
        QStringLiteral("logoff"), QStringLiteral("disconnect"), QStringLiteral("policy"),
        QStringLiteral("extend") };
    return commands.contains(name);
}

// An empty level is not a level; Request::decode fills in "info" for a message before it asks.
bool isLevel(const QString& level)
{
    return level == QLatin1String("error") || level == QLatin1String("warning")
        || level == QLatin1String("info");
}

QByteArray Request::encode() const
{
    QVariantMap map;
    map.insert(kCommand, command);
    if (!user.isEmpty())
        map.insert(kUser, user);
    if (!level.isEmpty())
        map.insert(kLevel, level);
    if (command == QLatin1String("message") || command == QLatin1String("script"))
        map.insert(kText, text);
    if (idle >= 0)
        map.insert(kIdle, idle);
    if (maxSession >= 0)
        map.insert(kMaxSession, maxSession);
    if (clear)
        map.insert(kClear, true);
    if (seconds >= 0)
        map.insert(kSeconds, seconds);
    return pickle::dumps(map);
}

Request Request::decode(const QByteArray& payload)
{
    const QVariant decoded = pickle::loads(payload);
    if (decoded.userType() != QMetaType::QVariantMap)
        throw AgentError(QStringLiteral("the request is not a mapping"));
    const QVariantMap map = decoded.toMap();
    Request request;
    request.command = textField(map, kCommand);
    request.user = textField(map, kUser);
    request.level = textField(map, kLevel);
    request.text = textField(map, kText);
    request.idle = secondsField(map, kIdle);
    request.maxSession = secondsField(map, kMaxSession);
    request.seconds = secondsField(map, kSeconds);
    const QVariant clear = map.value(kClear);
    if (clear.isValid() && clear.userType() != QMetaType::Bool)
        throw AgentError(QStringLiteral("field %1 is not a truth value").arg(kClear));
    request.clear = clear.toBool();
    if (!isCommand(request.command))
        throw AgentError(QStringLiteral("unknown command '%1'").arg(request.command));
    if (request.command == QLatin1String("message")) {
        if (request.level.isEmpty())
            request.level = QStringLiteral("info");
        if (!isLevel(request.level))
            throw AgentError(QStringLiteral("unknown level '%1'").arg(request.level));
    }
    if (request.command == QLatin1String("policy") && request.clear) {
        if (request.user.isEmpty() || request.idle >= 0 || request.maxSession >= 0)
            throw AgentError(QStringLiteral("clearing a policy needs a user and no limits"));
    } else if (request.command == QLatin1String("policy") && request.idle < 0 && request.maxSession < 0) {
        throw AgentError(QStringLiteral("policy needs idle or maxSession"));
    } else if (request.clear) {
        throw AgentError(QStringLiteral("only policy can clear"));
    }
    if (request.command == QLatin1String("extend") && request.seconds <= 0)
        throw AgentError(QStringLiteral("extend needs seconds greater than 0"));
    return request;
}

} // namespace agent::linux_platform::control
