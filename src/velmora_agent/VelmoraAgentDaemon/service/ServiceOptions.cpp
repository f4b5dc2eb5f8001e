/*
 * Turns the service's command line into a ServiceOptions, supplies the help text and reads the
 * arguments from /proc/self/cmdline. processArguments drops the program name, so its result has
 * the form parse expects. A malformed option doesn't stop the parsing: it lands in ignored, and
 * its field keeps the value it had.
 */
#include "service/ServiceOptions.h"

#include "utils/Durations.h"

#include <QFile>

namespace agent::linux_platform {

namespace {

    // The '=' is part of the prefix, so --max-sessions-per-uid=5 doesn't pass for --max-sessions.
    // When the result is false, *value is untouched.
    bool readCount(const QString& argument, const QString& name, int* value)
    {
        const QString prefix = name + QLatin1Char('=');
        if (!argument.startsWith(prefix))
            return false;
        bool ok = false;
        const int n = argument.mid(prefix.size()).toInt(&ok);
        // toInt fails on empty text and on numbers beyond int, so "--max-sessions=",
        // "--max-sessions=0" and "--max-sessions=99999999999" are all turned down here.
        if (!ok || n < 1)
            return false;
        *value = n;
        return true;
    }

} // namespace

ServiceOptions ServiceOptions::parse(const QStringList& arguments)
{
    ServiceOptions options;
    // A warnings list that doesn't parse falls through to the counts, matches none and ends up in
    // ignored; 20 is the length of "--shutdown-warnings=". A repeated option takes its last valid
    // value.
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help"))
            options.help = true;
        else if (argument == QLatin1String("--version"))
            options.version = true;
        else if (argument.startsWith(QLatin1String("--shutdown-warnings="))
            && agent::parseDurationList(argument.mid(20)))
            options.shutdownWarnings = *agent::parseDurationList(argument.mid(20));
        else if (!readCount(argument, QStringLiteral("--max-sessions"), &options.maxSessions)
            && !readCount(argument, QStringLiteral("--max-sessions-per-uid"), &options.maxSessionsPerUid)
            && !readCount(argument, QStringLiteral("--check-interval-ms"), &options.checkIntervalMs)
            && !readCount(argument, QStringLiteral("--relist-interval-ms"), &options.relistIntervalMs))
            options.ignored.append(argument);
    }
    return options;
}

QString ServiceOptions::usageText()
{
    return QStringLiteral(
        "Usage: VelmoraAgentDaemon [OPTIONS]\n"
        "The Velmora agent service: serves the sessions' tray agents and velmora-agentctl.\n"
        "Started by systemd (velmora-agentd.service); runs in the foreground until SIGTERM.\n"
        "\n"
        "Options:\n"
        "  --max-sessions=N          connections open at once (default 4096)\n"
        "  --max-sessions-per-uid=N  connections of one uid (default 64)\n"
        "  -h, --help                show this help\n"
        "  --version                 show the version\n"
        "\n"
        "The configuration file is $VELMORA_AGENT_CONFIG, else /etc/velmora-agent/agent.conf.\n"
        "Exit status: 0 orderly stop, 1 the service cannot start.\n");
}

QStringList ServiceOptions::processArguments()
{
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Each argument ends with a NUL, so a program name and one option split into three pieces, the
    // last empty. One such piece is removed, which keeps an empty final argument.
    QList<QByteArray> parts = file.readAll().split('\0');
    if (!parts.isEmpty() && parts.last().isEmpty())
        parts.removeLast();
    QStringList arguments;
    for (int i = 1; i < parts.size(); ++i)
        arguments.append(QString::fromLocal8Bit(parts.at(i)));
    return arguments;
}

} // namespace agent::linux_platform
