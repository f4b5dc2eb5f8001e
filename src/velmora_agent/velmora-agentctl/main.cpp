// velmora-agentctl: the admin's tool to reach the users' sessions through the
// running agent service (control socket, root only).
#include "AuditText.h"
#include "CtlCommandLine.h"
#include "config/Config.h"
#include "ipc/FrameReader.h"
#include "ipc/control/ControlAudit.h"
#include "ipc/control/ControlClient.h"
#include "ipc/control/MessageReports.h"
#include "ipc/control/ScheduleReport.h"
#include "log/Format.h"
#include "service/SocketPaths.h"
#include "utils/Errors.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

namespace control = agent::control;

constexpr int kExitService = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotConfirmed = 3;

// --json: every answer, errors too, is one JSON document on standard output.
bool g_json = false;

void printJson(const QJsonValue& value)
{
    // One line per document: a script reads answers line by line (jq -c, a
    // fleet tool's stdout_lines).
    QByteArray text = value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                                      : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    text += '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
}

// Returns the status it was given, so a caller can report and leave in one statement.
int fail(int status, const QString& text)
{
    // The JSON goes to standard output and the plain text to standard error as well, so a script
    // can parse the one while a person reads the other.
    if (g_json)
        printJson(QJsonObject { { QStringLiteral("error"), text }, { QStringLiteral("status"), status } });
    std::fprintf(stderr, "velmora-agentctl: %s\n", qPrintable(text));
    if (status == kExitUsage)
        std::fprintf(stderr, "Try 'velmora-agentctl --help'.\n");
    return status;
}

// Reads up to limit + 1 bytes from standard input: one more than a frame can
// carry is enough to know it is too long. A pipe hands them over in pieces.
bool readStandardInput(QByteArray* bytes, QString* error)
{
    char buffer[64 * 1024];
    // The size is checked before each read, so the last piece can take bytes past the limit by up
    // to one buffer. That bounds the memory used on endless input; refusing the excess is left to
    // readScript.
    while (bytes->size() <= agent::kIpcMaxPayload) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n == 0)
            return true;
        if (n < 0) {
            // A signal can interrupt the read before data arrives. That is not a failure, so the
            // read is tried again.
            if (errno == EINTR)
                continue;
            *error = QStringLiteral("cannot read the script from standard input: %1")
                         .arg(agent::errnoText(errno));
            return false;
        }
        bytes->append(buffer, int(n));
    }
    // Reached when the input is over the limit. It still counts as read, so that readScript gives
    // the same size error as for a file.
    return true;
}

bool readScript(const QString& name, QString* script, QString* error)
{
    QByteArray bytes;
    if (name == QLatin1String("-")) {
        if (!readStandardInput(&bytes, error))
            return false;
    } else {
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read the script %1: %2").arg(name, file.errorString());
            return false;
        }
        // One byte more than allowed is enough to tell a script that just fits from one that is
        // too long, without loading a huge file.
        bytes = file.read(agent::kIpcMaxPayload + 1);
    }
    // The limit applies to the raw bytes, before they are decoded as UTF-8. *script is written
    // after this check, so a refused script leaves it unchanged.
    if (bytes.size() > agent::kIpcMaxPayload) {
        *error = QStringLiteral("the script %1 is larger than %2 bytes").arg(name).arg(agent::kIpcMaxPayload);
        return false;
    }
    *script = QString::fromUtf8(bytes);
    return true;
}

// An absent text becomes JSON null, so a reader of the output need not treat an empty string as a
// special case.
QJsonValue textOrNull(const QString& text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

QJsonValue numberOrNull(const std::optional<qint64>& value)
{
    return value ? QJsonValue(*value) : QJsonValue();
}

QJsonObject sessionJson(const control::SessionRow& row)
{
    return QJsonObject {
        { QStringLiteral("id"), row.id >= 0 ? QJsonValue(row.id) : QJsonValue() },
        { QStringLiteral("uid"), row.uid },
        { QStringLiteral("user"), textOrNull(row.user) },
        { QStringLiteral("seconds"), row.seconds },
        { QStringLiteral("logind_session"), textOrNull(row.logindSession) },
        { QStringLiteral("agent"), row.agent },
        { QStringLiteral("state"), textOrNull(row.state) },
        { QStringLiteral("idle_seconds"), numberOrNull(row.idleSeconds) },
        { QStringLiteral("locked_since"), textOrNull(row.lockedSince) },
        { QStringLiteral("ends_at"), textOrNull(row.endsAt) },
        { QStringLiteral("ends_in"), numberOrNull(row.endsIn) },
        { QStringLiteral("end_reason"), textOrNull(row.endReason) },
        { QStringLiteral("extensions_used"), numberOrNull(row.extensionsUsed) },
        { QStringLiteral("extensions_left"), numberOrNull(row.extensionsLeft) },
        { QStringLiteral("remote_host"), textOrNull(row.remoteHost) },
        { QStringLiteral("seat"), textOrNull(row.seat) },
        { QStringLiteral("display"), textOrNull(row.display) },
    };
}

// The rows that did not fit the service's answer are counted on standard
// error, as the audit's are.
void printSessions(const control::SessionsReply& reply)
{
    if (!g_json) {
        for (const control::SessionRow& row : reply.rows)
            std::printf("%s\n", qPrintable(row.text()));
    } else {
        QJsonArray array;
        for (const control::SessionRow& row : reply.rows)
            array.append(sessionJson(row));
        printJson(array);
    }
    if (reply.omitted > 0)
        std::fprintf(stderr,
            "velmora-agentctl: %lld more session%s left out; narrow with --user, --group or --state\n",
            qlonglong(reply.omitted), reply.omitted == 1 ? "" : "s");
}

// "idle limit: 900 s (group:students, file)"; 0 reads "none".
QString policyLine(const char* name, qint64 seconds, const QString& source, const QString& origin)
{
    // The texts are passed in one arg() call, which replaces the markers in a single pass. With
    // chained calls, a "%4" inside a source name would be taken for a marker.
    return QStringLiteral("%1: %2 (%3, %4)")
        .arg(QLatin1String(name), seconds > 0 ? QStringLiteral("%1 s").arg(seconds) : QStringLiteral("none"),
            source, origin);
}

// A kept state file the service could not read: said on standard error, so
// that the listing itself keeps its form for scripts.
void noteUnreadable(const QString& note)
{
    if (!note.isEmpty())
        std::fprintf(stderr, "velmora-agentctl: warning: %s\n", qPrintable(agent::untrusted(note)));
}

void printPolicy(const control::PolicyReport& report)
{
    noteUnreadable(report.unreadable);
    if (!g_json) {
        std::printf("policy of %s\n",
            report.user.isEmpty() ? "everyone" : qPrintable(QStringLiteral("user ") + report.user));
        std::printf(
            "%s\n", qPrintable(policyLine("idle limit", report.idle, report.idleSource, report.idleOrigin)));
        std::printf("%s\n",
            qPrintable(policyLine(
                "maximum session", report.maxSession, report.maxSessionSource, report.maxSessionOrigin)));
        // The lock step's lines only where one is set: without it the show is as it was.
        if (report.lock > 0 || report.maxLocked > 0) {
            std::printf("%s\n",
                qPrintable(policyLine("lock after idle", report.lock, report.lockSource, report.lockOrigin)));
            std::printf("%s\n",
                qPrintable(policyLine(
                    "locked limit", report.maxLocked, report.maxLockedSource, report.maxLockedOrigin)));
        }
        return;
    }
    const auto value = [](qint64 seconds, const QString& source, const QString& origin) {
        return QJsonObject { { QStringLiteral("seconds"), seconds }, { QStringLiteral("source"), source },
            { QStringLiteral("origin"), origin } };
    };
    QJsonObject shown { { QStringLiteral("user"), textOrNull(report.user) },
        { QStringLiteral("idle"), value(report.idle, report.idleSource, report.idleOrigin) },
        { QStringLiteral("max_session"),
            value(report.maxSession, report.maxSessionSource, report.maxSessionOrigin) } };
    if (report.lock > 0 || report.maxLocked > 0) {
        shown.insert(QStringLiteral("lock"), value(report.lock, report.lockSource, report.lockOrigin));
        shown.insert(QStringLiteral("max_locked"),
            value(report.maxLocked, report.maxLockedSource, report.maxLockedOrigin));
    }
    printJson(shown);
}

// "1h 5m" style: the stages as an admin writes them.
QString durationText(qint64 seconds)
{
    // Picks the largest unit that divides evenly and does not mix units: 7200 gives 2h, 5400 gives
    // 90m, 90 gives 90s. The hour test must come first, since whole hours are whole minutes too.
    if (seconds % 3600 == 0)
        return QStringLiteral("%1h").arg(seconds / 3600);
    if (seconds % 60 == 0)
        return QStringLiteral("%1m").arg(seconds / 60);
    return QStringLiteral("%1s").arg(seconds);
}

QJsonObject planJson(const control::PlanRow& plan)
{
    QJsonArray stages;
    for (const qint64 seconds : plan.stagesLeft)
        stages.append(seconds);
    return QJsonObject { { QStringLiteral("id"), plan.id }, { QStringLiteral("at"), plan.at },
        { QStringLiteral("user"), textOrNull(plan.user) },
        { QStringLiteral("group"), textOrNull(plan.group) },
        { QStringLiteral("shutdown"), textOrNull(plan.shutdown) }, { QStringLiteral("stages_left"), stages },
        { QStringLiteral("message"), textOrNull(plan.message) },
        { QStringLiteral("no_new_logins"), plan.noNewLogins },
        { QStringLiteral("caller_uid"), plan.callerUid } };
}

// "3 2026-12-16 02:00:00 CET everyone stages left: 15m, 5m, 1m no-new-logins":
// local time, as --at reads it, with its zone, so that it is not taken for
// the UTC of the audit records or for another host's clock.
QString planText(const control::PlanRow& plan)
{
    QStringList stages;
    for (const qint64 seconds : plan.stagesLeft)
        stages.append(durationText(seconds));
    const QDateTime at = QDateTime::fromString(plan.at, Qt::ISODate).toLocalTime();
    QString text
        = QStringLiteral("%1 %2 %3 stages left: %4")
              .arg(plan.id, at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t")),
                  !plan.shutdown.isEmpty()
                      ? QStringLiteral("shutdown ") + agent::untrustedColumn(plan.shutdown)
                      : !plan.group.isEmpty() ? QStringLiteral("group ") + agent::untrustedColumn(plan.group)
                      : plan.user.isEmpty()   ? QStringLiteral("everyone")
                                              : QStringLiteral("user ") + agent::untrustedColumn(plan.user),
                  stages.isEmpty() ? QStringLiteral("none") : stages.join(QStringLiteral(", ")));
    if (plan.noNewLogins)
        text += QStringLiteral(" no-new-logins");
    return text;
}

void printSchedule(const control::ScheduleReport& report)
{
    noteUnreadable(report.unreadable);
    if (report.action == QLatin1String("cancelled")) {
        const QString id = report.plans.isEmpty() ? QString() : report.plans.first().id;
        if (g_json)
            printJson(QJsonObject { { QStringLiteral("cancelled"), id },
                { QStringLiteral("reached"), report.reached },
                { QStringLiteral("skipped"), report.skipped } });
        else
            std::printf("Cancelled planned logoff %s; told %lld session%s\n", qPrintable(id),
                qlonglong(report.reached), report.reached == 1 ? "" : "s");
        return;
    }
    if (report.action == QLatin1String("planned") && !report.plans.isEmpty()) {
        QStringList dropped;
        QJsonArray droppedJson;
        for (const qint64 seconds : report.dropped) {
            dropped.append(durationText(seconds));
            droppedJson.append(seconds);
        }
        if (g_json) {
            QJsonObject plan = planJson(report.plans.first());
            plan.insert(QStringLiteral("stages_dropped"), droppedJson);
            printJson(plan);
            return;
        }
        std::printf("Planned logoff %s\n", qPrintable(planText(report.plans.first())));
        if (!dropped.isEmpty())
            std::printf("stages dropped, their time has passed: %s\n",
                qPrintable(dropped.join(QStringLiteral(", "))));
        return;
    }
    if (!g_json) {
        for (const control::PlanRow& plan : report.plans)
            std::printf("%s\n", qPrintable(planText(plan)));
        return;
    }
    QJsonArray array;
    for (const control::PlanRow& plan : report.plans)
        array.append(planJson(plan));
    printJson(array);
}

// Shared by the message list and the report of missing confirmations, so a session looks the same
// in both. A confirmation that has not come is null.
QJsonObject deliveryJson(const control::DeliveryRow& row)
{
    return QJsonObject { { QStringLiteral("connection"), row.connection }, { QStringLiteral("uid"), row.uid },
        { QStringLiteral("user"), textOrNull(row.user) },
        { QStringLiteral("logind_session"), textOrNull(row.logindSession) },
        { QStringLiteral("delivered"), textOrNull(row.delivered) },
        { QStringLiteral("confirmed"), textOrNull(row.confirmed) } };
}

// "everyone", "group NAME" (as schedule names a group's plan) or the user.
QString messageTarget(const control::MessageRow& row)
{
    return !row.group.isEmpty() ? QStringLiteral("group ") + agent::untrustedColumn(row.group)
        : row.user.isEmpty()    ? QStringLiteral("everyone")
                                : agent::untrustedColumn(row.user);
}

// One block per message: its facts, then one line per session it reached.
// Those that did not fit the service's answer are counted on standard error.
void printMessages(const control::MessagesReply& reply)
{
    const QList<control::MessageRow>& rows = reply.rows;
    if (reply.omitted > 0)
        std::fprintf(stderr, "velmora-agentctl: %lld older message%s left out\n", qlonglong(reply.omitted),
            reply.omitted == 1 ? "" : "s");
    if (g_json) {
        QJsonArray array;
        for (const control::MessageRow& row : rows) {
            QJsonArray deliveries;
            for (const control::DeliveryRow& d : row.deliveries)
                deliveries.append(deliveryJson(d));
            array.append(QJsonObject { { QStringLiteral("id"), row.id }, { QStringLiteral("time"), row.time },
                { QStringLiteral("caller_uid"), row.callerUid }, { QStringLiteral("caller"), row.caller },
                { QStringLiteral("user"), textOrNull(row.user) },
                { QStringLiteral("group"), textOrNull(row.group) }, { QStringLiteral("level"), row.level },
                { QStringLiteral("ack"), row.ack },
                { QStringLiteral("keep_until"), textOrNull(row.keepUntil) },
                { QStringLiteral("text"), row.text }, { QStringLiteral("deliveries"), deliveries },
                { QStringLiteral("deliveries_omitted"), row.deliveriesOmitted } });
        }
        printJson(array);
        return;
    }
    for (const control::MessageRow& row : rows) {
        std::printf("%s %s caller %s (uid %lld) to %s level %s%s%s\n", qPrintable(row.id),
            qPrintable(row.time), qPrintable(agent::untrustedColumn(row.caller)), qlonglong(row.callerUid),
            qPrintable(messageTarget(row)), qPrintable(row.level), row.ack ? " ack" : "",
            row.keepUntil.isEmpty() ? "" : qPrintable(QStringLiteral(" kept until ") + row.keepUntil));
        std::printf("  text %s\n", qPrintable(agent::untrustedColumn(row.text)));
        for (const control::DeliveryRow& d : row.deliveries)
            std::printf("  %s delivered %s confirmed %s\n", qPrintable(d.who()), qPrintable(d.delivered),
                d.confirmed.isEmpty() ? "-" : qPrintable(d.confirmed));
        if (row.deliveriesOmitted > 0)
            std::printf("  %lld more session%s left out\n", qlonglong(row.deliveriesOmitted),
                row.deliveriesOmitted == 1 ? "" : "s");
    }
}

// A wait succeeds only when every session reached confirmed and the service
// could tell (and keep) it; a message that reached nobody says so.
int printConfirmations(const control::WaitReport& report)
{
    const int status = report.missing.isEmpty() && report.unanswered.isEmpty() ? 0 : kExitNotConfirmed;
    if (g_json) {
        QJsonArray missing;
        for (const control::DeliveryRow& d : report.missing)
            missing.append(deliveryJson(d));
        printJson(QJsonObject { { QStringLiteral("reached"), report.reached },
            { QStringLiteral("skipped"), report.skipped }, { QStringLiteral("confirmed"), report.confirmed },
            { QStringLiteral("not_confirmed"), missing },
            { QStringLiteral("unanswered"), textOrNull(report.unanswered) },
            { QStringLiteral("status"), status } });
        return status;
    }
    std::printf("Confirmed by %lld session(s)\n", qlonglong(report.confirmed));
    if (!report.unanswered.isEmpty())
        std::printf("Cannot tell who confirmed: %s\n", qPrintable(agent::untrusted(report.unanswered)));
    else if (report.reached == 0)
        std::printf("The message reached no session: nobody was asked to confirm\n");
    if (report.skipped)
        std::printf("Skipped %lld session(s) of uid 0 (root only)\n", qlonglong(report.skipped));
    for (const control::DeliveryRow& d : report.missing)
        std::printf("Not confirmed: %s\n", qPrintable(d.who()));
    return status;
}

// The records newest last: one line each, or one JSON array. Those that did
// not fit the service's answer are counted on standard error.
void printAudit(const control::AuditReply& reply)
{
    QJsonArray array;
    for (const QByteArray& line : reply.records) {
        // A line that does not parse becomes an empty object instead of stopping the output;
        // auditText shows it as "- -", the marks for a missing time and event.
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        if (g_json)
            array.append(record);
        else
            std::printf("%s\n", qPrintable(auditText(record)));
    }
    if (g_json)
        printJson(array);
    // The note goes to standard error so that standard output remains a single JSON document or
    // plain record lines.
    if (reply.omitted > 0)
        std::fprintf(stderr,
            "velmora-agentctl: %lld older record%s left out; narrow with --since or --user\n",
            qlonglong(reply.omitted), reply.omitted == 1 ? "" : "s");
}

int printReply(const agent::ControlClient::Reply& reply)
{
    switch (reply.kind) {
    case control::REPLY_MESSAGES: {
        const control::MessagesReply messages = control::MessagesReply::decode(reply.payload);
        noteUnreadable(messages.unreadable);
        printMessages(messages);
        return 0;
    }
    case control::REPLY_CONFIRMED:
        return printConfirmations(control::WaitReport::decode(reply.payload));
    case control::REPLY_SESSIONS:
        printSessions(control::SessionsReply::decode(reply.payload));
        return 0;
    case control::REPLY_SENT: {
        const control::SentReport sent = control::SentReport::decode(reply.payload);
        const qlonglong reached = sent.reached;
        const qlonglong skipped = sent.skipped;
        if (g_json) {
            printJson(QJsonObject {
                { QStringLiteral("reached"), reached }, { QStringLiteral("skipped"), skipped } });
        } else {
            std::printf("Reached %lld session%s", reached, reached == 1 ? "" : "s");
            if (skipped)
                std::printf(", skipped %lld of uid 0 (root only)", skipped);
            std::printf("\n");
        }
        return 0;
    }
    case control::REPLY_SCHEDULE:
        printSchedule(control::ScheduleReport::decode(reply.payload));
        return 0;
    case control::REPLY_POLICY:
        printPolicy(control::PolicyReport::decode(reply.payload));
        return 0;
    case control::REPLY_AUDIT:
        printAudit(control::AuditReply::decode(reply.payload));
        return 0;
    case control::REPLY_ERROR:
        return fail(kExitService,
            QStringLiteral("the agent service refused: %1").arg(QString::fromUtf8(reply.payload)));
    default:
        return fail(
            kExitService, QStringLiteral("unexpected reply kind %1 from the agent service").arg(reply.kind));
    }
}

} // namespace

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    CtlCommandLine commandLine = CtlCommandLine::parse(arguments);
    g_json = CtlCommandLine::wantsJson(arguments);
    if (commandLine.action == CtlCommandLine::Action::Help) {
        std::fputs(qPrintable(CtlCommandLine::helpText()), stdout);
        return 0;
    }
    if (commandLine.action == CtlCommandLine::Action::Version) {
        std::fputs("velmora-agentctl " VELMORA_VERSION "\n", stdout);
        return 0;
    }
    if (commandLine.action == CtlCommandLine::Action::UsageError)
        return fail(kExitUsage, commandLine.error);

    agent::loadConfigOrExit();

    // The command's request, as the service reads it (ControlKinds.h);
    // `policy --show` only asks.
    const quint8 kind = commandLine.action == CtlCommandLine::Action::ShowPolicy
        ? control::REQ_POLICY
        : control::requestKindOf(commandLine.request.command);
    QByteArray payload;
    try {
        if (kind == control::REQ_POLICY)
            payload = control::PolicyQuery { commandLine.request.user }.encode();
        // An empty request lists everything, as an older service expects.
        if (kind == control::REQ_SESSIONS && !commandLine.sessions.isEmpty())
            payload = commandLine.sessions.encode();
        if (kind == control::REQ_SEND) {
            QString error;
            if (!commandLine.scriptFile.isEmpty()
                && !readScript(commandLine.scriptFile, &commandLine.request.text, &error))
                return fail(kExitUsage, error);
            payload = commandLine.request.encode();
            if (payload.size() > agent::kIpcMaxPayload)
                return fail(kExitUsage,
                    QStringLiteral("the %1 is too large to send")
                        .arg(control::commandName(commandLine.request.command)));
        }
        if (kind == control::REQ_AUDIT)
            payload = control::AuditQuery { commandLine.since, commandLine.request.user }.encode();
        const qint64 wait = commandLine.request.wait;
        agent::ControlClient client = wait > 0 ? agent::ControlClient(agent::controlSocketPath(),
                                          int(wait * 1000 + CtlCommandLine::kReplyMarginMs))
                                               : agent::ControlClient(agent::controlSocketPath());
        return printReply(client.request(kind, payload));
    } catch (const agent::AgentError& e) {
        return fail(kExitService, e.message());
    }
}
