#include "ipc/ControlProtocol.h"

#include "ipc/pickle/Pickle.h"
#include "utils/Errors.h"

namespace agent::linux_platform::control {

namespace {

    const QString kCommand = QStringLiteral("command");
    const QString kUser = QStringLiteral("user");
    const QString kLevel = QStringLiteral("level");
    const QString kText = QStringLiteral("text");
    const QString kIdle = QStringLiteral("idle");
    const QString kMaxSession = QStringLiteral("maxSession");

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

} // namespace

bool isCommand(const QString& name)
{
    static const QStringList commands { QStringLiteral("message"), QStringLiteral("script"),
        QStringLiteral("logoff"), QStringLiteral("disconnect"), QStringLiteral("policy") };
    return commands.contains(name);
}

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
    if (!isCommand(request.command))
        throw AgentError(QStringLiteral("unknown command '%1'").arg(request.command));
    if (request.command == QLatin1String("message")) {
        if (request.level.isEmpty())
            request.level = QStringLiteral("info");
        if (!isLevel(request.level))
            throw AgentError(QStringLiteral("unknown level '%1'").arg(request.level));
    }
    if (request.command == QLatin1String("policy") && request.idle < 0 && request.maxSession < 0)
        throw AgentError(QStringLiteral("policy needs idle or maxSession"));
    return request;
}

} // namespace agent::linux_platform::control
