// velmora-agentctl: the admin's tool to reach the users' sessions through the
// running agent service (control socket, root only).
#include "CtlCommandLine.h"
#include "config/Config.h"
#include "ipc/ControlClient.h"
#include "ipc/FrameReader.h"
#include "service/SocketPaths.h"
#include "utils/Errors.h"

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

// --json: every answer, errors too, is one JSON document on standard output.
bool g_json = false;

void printJson(const QJsonValue& value)
{
    const QByteArray text = value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Indented)
                                            : QJsonDocument(value.toObject()).toJson(QJsonDocument::Indented);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
}

int fail(int status, const QString& text)
{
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
    while (bytes->size() <= agent::kIpcMaxPayload) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = QStringLiteral("cannot read the script from standard input: %1")
                         .arg(agent::errnoText(errno));
            return false;
        }
        bytes->append(buffer, int(n));
    }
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
        bytes = file.read(agent::kIpcMaxPayload + 1);
    }
    if (bytes.size() > agent::kIpcMaxPayload) {
        *error = QStringLiteral("the script %1 is larger than %2 bytes").arg(name).arg(agent::kIpcMaxPayload);
        return false;
    }
    *script = QString::fromUtf8(bytes);
    return true;
}

QJsonValue textOrNull(const QString& text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

void printSessions(const QList<control::SessionRow>& rows)
{
    if (!g_json) {
        for (const control::SessionRow& row : rows)
            std::printf("%s\n", qPrintable(row.text()));
        return;
    }
    QJsonArray array;
    for (const control::SessionRow& row : rows) {
        array.append(QJsonObject {
            { QStringLiteral("id"), row.id >= 0 ? QJsonValue(row.id) : QJsonValue() },
            { QStringLiteral("uid"), row.uid },
            { QStringLiteral("user"), textOrNull(row.user) },
            { QStringLiteral("seconds"), row.seconds },
            { QStringLiteral("logind_session"), textOrNull(row.logindSession) },
            { QStringLiteral("agent"), row.agent },
        });
    }
    printJson(array);
}

// "idle limit: 900 s (group:students, file)"; 0 reads "none".
QString policyLine(const char* name, qint64 seconds, const QString& source, const QString& origin)
{
    return QStringLiteral("%1: %2 (%3, %4)")
        .arg(QLatin1String(name), seconds > 0 ? QStringLiteral("%1 s").arg(seconds) : QStringLiteral("none"),
            source, origin);
}

void printPolicy(const control::PolicyReport& report)
{
    if (!g_json) {
        std::printf("policy of %s\n",
            report.user.isEmpty() ? "everyone" : qPrintable(QStringLiteral("user ") + report.user));
        std::printf(
            "%s\n", qPrintable(policyLine("idle limit", report.idle, report.idleSource, report.idleOrigin)));
        std::printf("%s\n",
            qPrintable(policyLine(
                "maximum session", report.maxSession, report.maxSessionSource, report.maxSessionOrigin)));
        return;
    }
    const auto value = [](qint64 seconds, const QString& source, const QString& origin) {
        return QJsonObject { { QStringLiteral("seconds"), seconds }, { QStringLiteral("source"), source },
            { QStringLiteral("origin"), origin } };
    };
    printJson(QJsonObject { { QStringLiteral("user"), textOrNull(report.user) },
        { QStringLiteral("idle"), value(report.idle, report.idleSource, report.idleOrigin) },
        { QStringLiteral("max_session"),
            value(report.maxSession, report.maxSessionSource, report.maxSessionOrigin) } });
}

int printReply(const agent::ControlClient::Reply& reply)
{
    switch (reply.kind) {
    case control::REPLY_SESSIONS:
        printSessions(control::decodeSessions(reply.payload));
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
    case control::REPLY_POLICY:
        printPolicy(control::PolicyReport::decode(reply.payload));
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
    g_json = commandLine.json || (!arguments.isEmpty() && arguments.first() == QLatin1String("--json"));
    if (commandLine.action == CtlCommandLine::Action::Help) {
        std::fputs(qPrintable(CtlCommandLine::helpText()), stdout);
        return 0;
    }
    if (commandLine.action == CtlCommandLine::Action::UsageError)
        return fail(kExitUsage, commandLine.error);

    agent::loadConfigOrExit();

    quint8 kind = control::REQ_SESSIONS;
    QByteArray payload;
    try {
        if (commandLine.action == CtlCommandLine::Action::ShowPolicy) {
            kind = control::REQ_POLICY;
            payload = control::PolicyQuery { commandLine.request.user }.encode();
        }
        if (commandLine.action == CtlCommandLine::Action::Send) {
            QString error;
            if (!commandLine.scriptFile.isEmpty()
                && !readScript(commandLine.scriptFile, &commandLine.request.text, &error))
                return fail(kExitUsage, error);
            kind = control::REQ_SEND;
            payload = commandLine.request.encode();
            if (payload.size() > agent::kIpcMaxPayload)
                return fail(kExitUsage,
                    QStringLiteral("the %1 is too large to send")
                        .arg(control::commandName(commandLine.request.command)));
        }
        agent::ControlClient client(agent::controlSocketPath());
        return printReply(client.request(kind, payload));
    } catch (const agent::AgentError& e) {
        return fail(kExitService, e.message());
    }
}
