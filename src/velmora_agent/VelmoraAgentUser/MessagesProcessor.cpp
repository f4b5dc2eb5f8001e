#include "MessagesProcessor.h"

#include "ipc/session/ClientIPC.h"
#include "ipc/session/MessageKinds.h"
#include "ipc/session/Messages.h"
#include "log/Logger.h"
#include "service/SocketPaths.h"
#include "utils/Errors.h"
#include "utils/ExceptionToMessage.h"

#include <chrono>
#include <exception>

namespace {

constexpr int kConnectAttempts = 10;
constexpr unsigned long kRetryPauseSeconds = 2;
constexpr std::chrono::seconds kStartPause { 2 };

// Scripts can carry passwords: the log gets their size, never their text.
QString payloadLogText(quint8 msgId, const QVariant& data)
{
    if (msgId == agent::MSG_SCRIPT)
        return QStringLiteral("<script, %1 bytes>").arg(data.toString().toUtf8().size());
    // Other payloads are bytes, rendered escaped (b'\x0a'): only their length needs a bound.
    const QByteArray bytes = data.toByteArray();
    if (bytes.size() > agent::kUntrustedMax)
        return agent::logText(bytes.left(agent::kUntrustedMax)) + QChar(0x2026);
    return agent::logText(data);
}

} // namespace

MessagesProcessor::MessagesProcessor()
{
    setObjectName(QStringLiteral("MessagesProcessor"));
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        try {
            ipc = std::make_unique<agent::ClientIPC>(agent::IPC_PORT());
            ipc->start();
            break;
        } catch (const std::exception&) {
            agent::logger.debug(QStringLiteral("IPC Server is not reachable"));
            ipc.reset();
            QThread::sleep(kRetryPauseSeconds);
        }
    }
    running = false;
}

// Never reached while run() executes: the tray controller stops the thread
// and waits for it, or leaves the object alive (see ~VelmoraSystemTray).
MessagesProcessor::~MessagesProcessor() = default;

void MessagesProcessor::stop()
{
    {
        // Under the lock, so that run() either sees the stop before it marks
        // itself running or is already waiting and gets woken.
        std::lock_guard<std::mutex> lock(m_pauseLock);
        m_stopRequested = true;
        running = false;
    }
    m_pauseWake.notify_all();
    if (ipc)
        ipc->stop();
}

bool MessagesProcessor::isAlive() const
{
    return ipc != nullptr;
}

void MessagesProcessor::requestInformation()
{
    if (!ipc)
        return;
    // Throws when the request did not go out: without it the session would
    // run with no policy, so the construction fails instead.
    // The session as logind named it to the desktop: the service's way to
    // the session when the agent runs outside its processes (a user service).
    const bool result = ipc->requestInformation(qEnvironmentVariable("XDG_SESSION_ID"));
    agent::logger.debug(QStringLiteral("Request information: {}"), result);
}

void MessagesProcessor::sendLogin(const QString& userName)
{
    if (ipc)
        ipc->sendLogin(userName);
}

void MessagesProcessor::sendLogout(const QString& userName)
{
    if (ipc)
        ipc->sendLogout(userName);
}

void MessagesProcessor::requestExtension()
{
    if (ipc)
        ipc->requestExtension();
}

void MessagesProcessor::confirm(const QString& messageId)
{
    if (ipc)
        ipc->confirm(messageId);
}

void MessagesProcessor::sendState(const QByteArray& report)
{
    if (ipc)
        ipc->sendState(report);
}

void MessagesProcessor::run()
{
    if (!ipc)
        return;
    {
        std::unique_lock<std::mutex> lock(m_pauseLock);
        // A stop() that came before this point (a constructor failing right
        // after start()) ends the thread at once, with no pause and no
        // "lost connection" warning.
        if (!m_stopRequested) {
            running = true;
            m_pauseWake.wait_for(lock, kStartPause, [this] { return !running; });
        }
    }

    while (running && ipc->running) {
        try {
            const std::optional<agent::ServiceMessage> msg = ipc->getMessage();
            if (!msg)
                break;
            const quint8 msgId = msg->msgId;
            const QVariant& data = msg->data;
            agent::logger.debug(
                QStringLiteral("Got Message on User Space: {}:{}"), msgId, payloadLogText(msgId, data));

            if (msgId == agent::MSG_DISCONNECT)
                emit disconnect();
            else if (msgId == agent::MSG_MESSAGE)
                // The mapping as it came: beside level and message it may carry
                // what the tray agent builds the service's notices from.
                emit displayMessage(agent::decodeMapping(data.toByteArray()));
            else if (msgId == agent::MSG_LOGOFF)
                emit logoff();
            else if (msgId == agent::MSG_SCRIPT)
                emit script(data.toString());
            else if (msgId == agent::MSG_INFORMATION)
                // The tray controller reads the policy (agent::PolicyMessage) and
                // applies what it can of it, so the mapping goes as it came.
                emit information(agent::decodeMapping(data.toByteArray()));
        } catch (...) {
            // One faulty message must not end the link: log it and go on.
            const std::exception_ptr error = std::current_exception();
            try {
                agent::logger.error(
                    QStringLiteral("Got error on IPC thread {}"), agent::exceptionToMessage(error));
            } catch (...) {
                agent::logger.error(QStringLiteral("Got error on IPC thread (an unicode error?\?)"));
            }
        }
    }

    if (!ipc->running && running)
        agent::logger.warn(QStringLiteral("Lost connection with Service, closing program"));
    emit exit();
}
