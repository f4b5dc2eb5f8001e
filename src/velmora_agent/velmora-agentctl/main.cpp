// velmora-agentctl: the admin's tool to reach the users' sessions through the
// running agent service (control socket, root only).
#include "CtlCommandLine.h"
#include "config/Config.h"
#include "ipc/ControlClient.h"
#include "ipc/FrameReader.h"
#include "ipc/pickle/Pickle.h"
#include "service/Service.h"
#include "utils/Errors.h"

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

namespace control = agent::linux_platform::control;

constexpr int EXIT_SERVICE = 1;
constexpr int EXIT_USAGE = 2;

int fail(int status, const QString& text)
{
    std::fprintf(stderr, "velmora-agentctl: %s\n", qPrintable(text));
    if (status == EXIT_USAGE)
        std::fprintf(stderr, "Try 'velmora-agentctl --help'.\n");
    return status;
}

// Reads up to limit + 1 bytes from standard input: one more than a frame can
// carry is enough to know it is too long. A pipe hands them over in pieces.
bool readStandardInput(QByteArray* bytes, QString* error)
{
    char buffer[64 * 1024];
    while (bytes->size() <= agent::IPC_MAX_PAYLOAD) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = QStringLiteral("cannot read the script from standard input: %1")
                         .arg(QString::fromLocal8Bit(std::strerror(errno)));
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
        bytes = file.read(agent::IPC_MAX_PAYLOAD + 1);
    }
    if (bytes.size() > agent::IPC_MAX_PAYLOAD) {
        *error
            = QStringLiteral("the script %1 is larger than %2 bytes").arg(name).arg(agent::IPC_MAX_PAYLOAD);
        return false;
    }
    *script = QString::fromUtf8(bytes);
    return true;
}

int printReply(const agent::linux_platform::ControlClient::Reply& reply)
{
    switch (reply.kind) {
    case control::REPLY_SESSIONS:
        std::fwrite(reply.payload.constData(), 1, size_t(reply.payload.size()), stdout);
        return 0;
    case control::REPLY_SENT: {
        const qlonglong reached
            = agent::pickle::loads(reply.payload).toMap().value(QStringLiteral("reached")).toLongLong();
        std::printf("Reached %lld session%s\n", reached, reached == 1 ? "" : "s");
        return 0;
    }
    case control::REPLY_ERROR:
        return fail(EXIT_SERVICE,
            QStringLiteral("the agent service refused: %1").arg(QString::fromUtf8(reply.payload)));
    default:
        return fail(
            EXIT_SERVICE, QStringLiteral("unexpected reply kind %1 from the agent service").arg(reply.kind));
    }
}

} // namespace

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    CtlCommandLine commandLine = CtlCommandLine::parse(arguments);
    if (commandLine.action == CtlCommandLine::Action::Help) {
        std::fputs(qPrintable(CtlCommandLine::helpText()), stdout);
        return 0;
    }
    if (commandLine.action == CtlCommandLine::Action::UsageError)
        return fail(EXIT_USAGE, commandLine.error);

    agent::loadConfigOrExit();

    quint8 kind = control::REQ_SESSIONS;
    QByteArray payload;
    try {
        if (commandLine.action == CtlCommandLine::Action::Send) {
            QString error;
            if (!commandLine.scriptFile.isEmpty()
                && !readScript(commandLine.scriptFile, &commandLine.request.text, &error))
                return fail(EXIT_USAGE, error);
            kind = control::REQ_SEND;
            payload = commandLine.request.encode();
            if (payload.size() > agent::IPC_MAX_PAYLOAD)
                return fail(EXIT_USAGE,
                    QStringLiteral("the %1 is too large to send").arg(commandLine.request.command));
        }
        agent::linux_platform::ControlClient client(agent::controlSocketPath());
        return printReply(client.request(kind, payload));
    } catch (const agent::AgentError& e) {
        return fail(EXIT_SERVICE, e.message());
    }
}
