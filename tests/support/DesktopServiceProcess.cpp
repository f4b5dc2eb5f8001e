/*
 * Runs the real service as a child process for desktop tests and queries it through the admin's
 * tool. Starting waits for the session socket's file to appear, stopping asks for a normal end
 * before killing, and the service's standard error is gathered from a pipe into one growing log.
 */
#include "DesktopServiceProcess.h"

#include "service/Service.h"

#include <QFileInfo>
#include <QTest>

DesktopServiceProcess::~DesktopServiceProcess()
{
    stop();
}

bool DesktopServiceProcess::start(int timeoutMs)
{
    const QString socket = agent::ipcSocketPath(agent::IPC_PORT());
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(QStringLiteral(VELMORA_BUILD_DIR "/bin/VelmoraAgentDaemon"), {});
    if (!m_process.waitForStarted())
        return false;
    // The socket file appears on bind(); the service listens right after.
    return QTest::qWaitFor(
               [&] { return QFileInfo(socket).exists() || m_process.state() == QProcess::NotRunning; },
               timeoutMs)
        && m_process.state() == QProcess::Running;
}

void DesktopServiceProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // kill() is the fallback after ten seconds, so the process has ended by the time the rest of
    // its log is read.
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
    m_log += QString::fromUtf8(m_process.readAllStandardError());
}

QString DesktopServiceProcess::log()
{
    // Reading empties the process's buffer, so each piece is appended to m_log; this keeps the log
    // complete over repeated calls and after stop().
    m_log += QString::fromUtf8(m_process.readAllStandardError());
    return m_log;
}

QString DesktopServiceProcess::ctl(const QStringList& arguments, int* status)
{
    QProcess ctl;
    ctl.start(QStringLiteral(VELMORA_BUILD_DIR "/bin/velmora-agentctl"), arguments);
    ctl.waitForFinished(10000);
    // A crash is reported as -1, which cannot be mistaken for a normal exit code.
    if (status)
        *status = ctl.exitStatus() == QProcess::NormalExit ? ctl.exitCode() : -1;
    return QString::fromUtf8(ctl.readAllStandardOutput());
}

QStringList DesktopServiceProcess::loggedInUsers()
{
    // One line per session: id, uid, user (or -), seconds connected.
    QStringList users;
    const QStringList lines
        = ctl({ QStringLiteral("sessions") }).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() >= 4 && fields.at(2) != QLatin1String("-"))
            users.append(fields.at(2));
    }
    return users;
}
