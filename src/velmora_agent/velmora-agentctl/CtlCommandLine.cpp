#include "CtlCommandLine.h"

#include "ipc/control/MessageReports.h"
#include "utils/Clock.h"
#include "utils/Durations.h"

#include <QDateTime>

namespace {

using agent::control::Command;
using agent::control::commandNamed;
using agent::control::isLevel;

// The fresh result has json false even when --json was given, so the caller must look at the first
// argument again to choose the format of the error.
CtlCommandLine usageError(const QString& text)
{
    CtlCommandLine result;
    result.action = CtlCommandLine::Action::UsageError;
    result.error = text;
    return result;
}

// Limits and added time: a duration as everywhere else ("900", "15m", "2h").
bool readDuration(const QString& text, qint64* seconds)
{
    const std::optional<qint64> value = agent::parseDuration(text);
    if (!value)
        return false;
    *seconds = *value;
    return true;
}

// Takes plain whole seconds from 0 to INT_MAX; "15m" fails here, unlike in the options read with
// parseDuration. On failure *seconds keeps its old value. Zero passes, because it removes a limit
// in the policy command; callers that need more than zero check that themselves.
bool readSeconds(const QString& text, qint64* seconds)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < 0 || value > INT_MAX)
        return false;
    *seconds = value;
    return true;
}

// The options of a planned logoff and of the schedule. False when argument is
// none of them; error set when its value is wrong.
bool readPlanOption(const QString& argument, const QString& value, agent::control::Request* request,
    bool* warnGiven, QString* error)
{
    const bool logoff = request->command == Command::Logoff;
    if (logoff && argument == QLatin1String("--at")) {
        if (!agent::parseClockTime(value))
            *error = QStringLiteral("--at needs a time HH:MM (00:00 to 23:59), not '%1'").arg(value);
        request->at = value;
    } else if (logoff && argument == QLatin1String("--in")) {
        const std::optional<qint64> seconds = agent::parseDuration(value);
        if (!seconds || *seconds <= 0)
            *error
                = QStringLiteral("--in needs a duration above 0 such as 90s, 15m or 2h, not '%1'").arg(value);
        request->in = seconds.value_or(-1);
    } else if (logoff && argument == QLatin1String("--warn")) {
        const std::optional<QList<qint64>> warnings = agent::parseDurationList(value);
        if (!warnings)
            *error = QStringLiteral("--warn needs a list of durations such as \"15m, 5m, 1m\", not '%1'")
                         .arg(value);
        request->warnings = warnings.value_or(QList<qint64> {});
        *warnGiven = true;
    } else if (logoff && argument == QLatin1String("--message")) {
        request->text = value;
    } else if (request->command == Command::Schedule && argument == QLatin1String("--cancel")) {
        if (value.isEmpty())
            *error = QStringLiteral("--cancel needs the id of a planned logoff");
        request->cancel = value;
    } else {
        return false;
    }
    return true;
}

// The commands that reach a group's members (a plan's at each step, a kept
// message's at each later login), and policy (the group's [group:NAME]
// policy).
bool takesGroup(Command command)
{
    return command == Command::Message || command == Command::Script || command == Command::Logoff
        || command == Command::Disconnect || command == Command::Extend || command == Command::Policy;
}

// The filters of sessions. False when argument is none of them; error set
// when its value is wrong.
bool readSessionsOption(
    const QString& argument, const QString& value, agent::control::SessionsQuery* query, QString* error)
{
    if (argument == QLatin1String("--user")) {
        if (value.isEmpty())
            *error = QStringLiteral("--user needs a user name");
        query->user = value;
    } else if (argument == QLatin1String("--group")) {
        if (value.isEmpty())
            *error = QStringLiteral("--group needs a group name");
        query->group = value;
    } else if (argument == QLatin1String("--state")) {
        if (!agent::control::SessionsQuery::isState(value))
            *error = QStringLiteral("--state must be active, idle, locked or no-agent, not '%1'").arg(value);
        query->state = value;
    } else if (argument == QLatin1String("--ending-within")) {
        const std::optional<qint64> seconds = agent::parseDuration(value);
        if (!seconds)
            *error = QStringLiteral("--ending-within needs a duration such as 90s, 15m or 2h, not '%1'")
                         .arg(value);
        query->endingWithin = seconds.value_or(-1);
    } else {
        return false;
    }
    return true;
}

// audit --since: a time (ISO 8601; without a zone it is local time) or a
// duration ago ("90m", "2h", "3600").
bool readSince(const QString& text, QString* since)
{
    // A duration is tried first, so "3600" means an hour ago and not a date. With the clock at
    // 12:00, "2h" gives 10:00.
    QDateTime time;
    if (const std::optional<qint64> ago = agent::parseDuration(text))
        time = agent::Clock::instance().currentDateTime().addSecs(-*ago);
    else
        time = QDateTime::fromString(text, Qt::ISODateWithMs);
    // Text that is neither a duration nor an ISO time leaves an invalid QDateTime; *since is then
    // untouched.
    if (!time.isValid())
        return false;
    *since = time.toUTC().toString(Qt::ISODateWithMs);
    // The result is in UTC whichever form was given: 2026-05-04T02:00 on a machine two hours ahead
    // of UTC becomes 2026-05-04T00:00:00.000Z.
    return true;
}

} // namespace

QString CtlCommandLine::helpText()
{
    return QStringLiteral(
        "Usage: velmora-agentctl [--json] COMMAND [OPTIONS] [ARGUMENT]\n"
        "Reaches the users' sessions through the running Velmora agent service (root only).\n"
        "\n"
        "Commands:\n"
        "  sessions [--user NAME] [--group NAME] [--state active|idle|locked|no-agent]\n"
        "           [--ending-within DURATION]\n"
        "                                    every session: connection id (or -), uid, user, logind "
        "session,\n"
        "                                    agent yes/no, state, idle seconds, locked since, soonest "
        "forced\n"
        "                                    end (local time), seconds left, reason, extensions used and "
        "left,\n"
        "                                    remote host, seat, display (- where unknown)\n"
        "  message [--user NAME] [--level error|warning|info] TEXT\n"
        "                                    show a message (level info by default)\n"
        "  script [--user NAME] FILE         run a script in the sessions; FILE - reads standard input\n"
        "  logoff [--user NAME]              log the users off\n"
        "  disconnect [--user NAME]          ask the sessions' agents to disconnect\n"
        "  policy [--user NAME] [--idle DURATION] [--max-session DURATION] [--lock DURATION]\n"
        "         [--max-locked DURATION]\n"
        "                                    set the idle limit and the maximum session length; 0 removes a "
        "limit\n"
        "  policy --user NAME --clear        forget what was set for the user\n"
        "  policy --show [--user NAME]       the effective policy and where each value comes from\n"
        "  extend [--user NAME] DURATION     add time to the maximum session of the users' current "
        "sessions\n"
        "  logoff [--user NAME] --at HH:MM | --in DURATION [--warn LIST] [--message TEXT] "
        "[--no-new-logins]\n"
        "                                    log the users off later (local time, or after DURATION such as "
        "90s,\n"
        "                                    15m, 2h), warned at each stage of LIST (default \"60m, 15m, 5m, "
        "1m\");\n"
        "                                    --no-new-logins closes logins from the first warning\n"
        "  schedule [--cancel ID]            list the planned logoffs, or cancel one\n"
        "  message [--user NAME] [--level L] [--ack] [--wait SECONDS] [--keep DURATION] TEXT\n"
        "                                    --ack asks the users to confirm reading it; --wait (with "
        "--ack)\n"
        "                                    returns once all confirmed, status 3 when the time is up "
        "first;\n"
        "                                    --keep also delivers it to the users' sessions that log in\n"
        "                                    within DURATION (30s, 15m, 2h)\n"
        "  messages                          the recent messages: sessions reached and confirmed, with "
        "times\n"
        "  audit [--since TIME] [--user NAME] the audit records, newest last; TIME is ISO 8601 "
        "(2026-05-04T02:00)\n"
        "                                    or a duration ago (30m, 2h)\n"
        "\n"
        "Without --user a command goes to every session that has announced a login. message, script,\n"
        "logoff (now or planned), disconnect and extend also take --group NAME: the sessions of the group's "
        "members\n"
        "(primary and supplementary group), resolved when the command runs (a kept message's at each\n"
        "later login); policy --group NAME sets (or --clear forgets) the group's policy.\n"
        "A DURATION is seconds or a number with s, m or h: 900, 90s, 15m, 2h.\n"
        "Options: --json (anywhere before the arguments) print the answer as one JSON document\n"
        "                on one line;\n"
        "         -h, --help  show this help;  --version  show the version.\n"
        "The configuration file is $VELMORA_AGENT_CONFIG, else /etc/velmora-agent/agent.conf.\n"
        "Exit status: 0 success, 1 service unreachable or refusing, 2 usage error,\n"
        "3 message --wait: not every session confirmed in time, or the service could not tell.\n");
}

bool CtlCommandLine::wantsJson(const QStringList& arguments)
{
    const int end = int(arguments.indexOf(QStringLiteral("--")));
    const int json = int(arguments.indexOf(QStringLiteral("--json")));
    return json >= 0 && (end < 0 || json < end);
}

CtlCommandLine CtlCommandLine::parse(const QStringList& arguments)
{
    CtlCommandLine result;
    // Help wins wherever it stands; anything else is read in order.
    if (arguments.contains(QStringLiteral("-h")) || arguments.contains(QStringLiteral("--help"))) {
        result.action = Action::Help;
        return result;
    }
    if (arguments.contains(QStringLiteral("--version"))) {
        result.action = Action::Version;
        return result;
    }
    result.json = wantsJson(arguments);
    int first = 0;
    while (first < arguments.size() && arguments.at(first) == QLatin1String("--json"))
        ++first;
    if (arguments.size() <= first)
        return usageError(QStringLiteral("no command given"));

    const QString command = arguments.at(first);
    const std::optional<Command> known = commandNamed(command);
    if (!known)
        return usageError(QStringLiteral("unknown command '%1'").arg(command));
    auto& request = result.request;
    request.command = *known;

    QStringList positional;
    bool optionsEnded = false;
    bool show = false;
    const bool policy = request.command == Command::Policy;
    bool warnGiven = false;
    for (int i = first + 1; i < arguments.size(); ++i) {
        QString argument = arguments.at(i);
        if (optionsEnded || !argument.startsWith(QLatin1String("--")) || argument == QLatin1String("-")) {
            positional.append(argument);
            continue;
        }
        if (argument == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        if (argument == QLatin1String("--json"))
            continue;
        if (policy && argument == QLatin1String("--clear")) {
            request.clear = true;
            continue;
        }
        if (policy && argument == QLatin1String("--show")) {
            show = true;
            continue;
        }
        if (request.command == Command::Logoff && argument == QLatin1String("--no-new-logins")) {
            request.noNewLogins = true;
            continue;
        }
        if (request.command == Command::Message && argument == QLatin1String("--ack")) {
            request.ack = true;
            continue;
        }
        QString value;
        const int eq = argument.indexOf(QLatin1Char('='));
        if (eq > 0) {
            value = argument.mid(eq + 1);
            argument.truncate(eq);
        } else if (i + 1 < arguments.size()) {
            value = arguments.at(++i);
        } else {
            return usageError(QStringLiteral("%1 needs a value").arg(argument));
        }
        QString planError;
        if (readPlanOption(argument, value, &request, &warnGiven, &planError)) {
            if (!planError.isEmpty())
                return usageError(planError);
            continue;
        }
        QString sessionsError;
        if (request.command == Command::Sessions
            && readSessionsOption(argument, value, &result.sessions, &sessionsError)) {
            if (!sessionsError.isEmpty())
                return usageError(sessionsError);
            continue;
        }
        if (argument == QLatin1String("--group") && takesGroup(request.command)) {
            if (value.isEmpty())
                return usageError(QStringLiteral("--group needs a group name"));
            request.group = value;
        } else if (argument == QLatin1String("--user") && request.command != Command::Sessions
            && request.command != Command::Schedule) {
            if (value.isEmpty())
                return usageError(QStringLiteral("--user needs a user name"));
            request.user = value;
        } else if (argument == QLatin1String("--level") && request.command == Command::Message) {
            if (!isLevel(value))
                return usageError(
                    QStringLiteral("--level must be error, warning or info, not '%1'").arg(value));
            request.level = value;
        } else if (argument == QLatin1String("--wait") && request.command == Command::Message) {
            if (!readSeconds(value, &request.wait) || request.wait == 0)
                return usageError(
                    QStringLiteral("--wait needs a number of seconds above 0, not '%1'").arg(value));
            if (request.wait > kMaxWaitSeconds)
                return usageError(QStringLiteral("--wait is at most %1 seconds (24 days), not '%2'")
                                      .arg(kMaxWaitSeconds)
                                      .arg(value));
        } else if (argument == QLatin1String("--keep") && request.command == Command::Message) {
            const std::optional<qint64> keep = agent::parseDuration(value);
            if (!keep || *keep == 0)
                return usageError(
                    QStringLiteral("--keep needs a duration above 0 (30s, 15m, 2h), not '%1'").arg(value));
            request.keep = *keep;
        } else if (argument == QLatin1String("--since") && request.command == Command::Audit) {
            if (!readSince(value, &result.since))
                return usageError(
                    QStringLiteral("--since needs an ISO 8601 time or a duration such as 30m, not '%1'")
                        .arg(value));
        } else if (argument == QLatin1String("--idle") && policy) {
            if (!readDuration(value, &request.idle))
                return usageError(
                    QStringLiteral("--idle needs a duration such as 900, 30m or 2h, not '%1'").arg(value));
        } else if ((argument == QLatin1String("--lock") || argument == QLatin1String("--max-locked"))
            && policy) {
            if (!readDuration(
                    value, argument == QLatin1String("--lock") ? &request.lock : &request.maxLocked))
                return usageError(QStringLiteral("%1 needs a duration such as 900, 30m or 2h, not '%2'")
                                      .arg(argument, value));
        } else if (argument == QLatin1String("--max-session") && policy) {
            if (!readDuration(value, &request.maxSession))
                return usageError(
                    QStringLiteral("--max-session needs a duration such as 900, 30m or 2h, not '%1'")
                        .arg(value));
        } else {
            return usageError(QStringLiteral("%1 takes no option %2").arg(command, argument));
        }
    }

    const bool extend = request.command == Command::Extend;
    const bool takesArgument
        = request.command == Command::Message || request.command == Command::Script || extend;
    if (takesArgument && positional.size() != 1)
        return usageError(request.command == Command::Message
                ? QStringLiteral("message needs one TEXT argument")
                : extend ? QStringLiteral("extend needs one DURATION argument")
                         : QStringLiteral("script needs one FILE argument"));
    if (extend && (!readDuration(positional.first(), &request.seconds) || request.seconds <= 0))
        return usageError(QStringLiteral("extend needs a duration above 0 such as 600, 10m or 1h, not '%1'")
                              .arg(positional.first()));
    if (!takesArgument && !positional.isEmpty())
        return usageError(QStringLiteral("%1 takes no argument '%2'").arg(command, positional.first()));
    const bool limits
        = request.idle >= 0 || request.maxSession >= 0 || request.lock >= 0 || request.maxLocked >= 0;
    if (show && (limits || request.clear || !request.group.isEmpty()))
        return usageError(QStringLiteral("policy --show takes only --user"));
    if (request.clear && (limits || (request.user.isEmpty() && request.group.isEmpty())))
        return usageError(QStringLiteral("policy --clear needs --user or --group and no limits"));
    if (policy && !show && !request.clear && !limits)
        return usageError(QStringLiteral("policy needs --idle or --max-session"));
    const bool planned = request.isPlanned();
    if (!request.group.isEmpty() && !request.user.isEmpty())
        return usageError(QStringLiteral("%1 takes --user or --group, not both").arg(command));
    if (!request.at.isEmpty() && request.in >= 0)
        return usageError(QStringLiteral("logoff takes --at or --in, not both"));
    if (!planned && (warnGiven || request.noNewLogins || !request.text.isEmpty()))
        return usageError(QStringLiteral("--warn, --message and --no-new-logins need --at or --in"));
    if (planned && !warnGiven)
        request.warnings = agent::control::defaultLogoffWarnings();
    if (show) {
        result.action = Action::ShowPolicy;
        return result;
    }

    if (request.wait >= 0 && !request.ack)
        return usageError(QStringLiteral("--wait needs --ack"));
    if (request.command == Command::Messages && !request.user.isEmpty())
        return usageError(QStringLiteral("messages takes no option --user"));
    if (request.command == Command::Message) {
        request.text = positional.first();
        if (const QString refusal = agent::control::messageTextRefusal(request.text); !refusal.isEmpty())
            return usageError(refusal);
        if (request.level.isEmpty())
            request.level = QStringLiteral("info");
    }
    if (request.command == Command::Script)
        result.scriptFile = positional.first();
    result.action = Action::Request;
    return result;
}
