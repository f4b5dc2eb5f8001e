#include "ServiceOptions.h"

#include <QFile>

namespace agent::linux_platform {

namespace {

    bool readCount(const QString& argument, const QString& name, int* value)
    {
        const QString prefix = name + QLatin1Char('=');
        if (!argument.startsWith(prefix))
            return false;
        bool ok = false;
        const int n = argument.mid(prefix.size()).toInt(&ok);
        if (!ok || n < 1)
            return false;
        *value = n;
        return true;
    }

} // namespace

ServiceOptions ServiceOptions::parse(const QStringList& arguments)
{
    ServiceOptions options;
    for (const QString& argument : arguments) {
        if (!readCount(argument, QStringLiteral("--max-sessions"), &options.maxSessions)
            && !readCount(argument, QStringLiteral("--max-sessions-per-uid"), &options.maxSessionsPerUid)
            && !readCount(argument, QStringLiteral("--check-interval-ms"), &options.checkIntervalMs)
            && !readCount(argument, QStringLiteral("--relist-interval-ms"), &options.relistIntervalMs))
            options.ignored.append(argument);
    }
    return options;
}

QStringList ServiceOptions::processArguments()
{
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> parts = file.readAll().split('\0');
    if (!parts.isEmpty() && parts.last().isEmpty())
        parts.removeLast();
    QStringList arguments;
    for (int i = 1; i < parts.size(); ++i)
        arguments.append(QString::fromLocal8Bit(parts.at(i)));
    return arguments;
}

} // namespace agent::linux_platform
