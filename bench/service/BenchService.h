#pragma once

// The real VelmoraAgentDaemon for a benchmark: its own configuration and
// socket folder in a temporary folder (readable by other users, so an
// attacker running as nobody reaches the socket), started on construction
// and stopped with SIGTERM.
#include "ipc/FrameReader.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <chrono>
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>

class BenchService
{
public:
    // Empty error(): listening on both sockets. extraConfig: more lines of
    // the configuration file (a key given again there wins).
    explicit BenchService(const QStringList& arguments = {}, const QByteArray& extraConfig = {})
    {
        ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
        {
            QFile conf(m_dir.path() + QStringLiteral("/agent.conf"));
            conf.open(QIODevice::WriteOnly);
            // The service's kept state (message history, audit) stays in the
            // temporary folder too, never in the machine's.
            QTextStream(&conf) << "IPC_SOCKET_DIR = " << socketDir() << "\nSTATE_DIR = " << m_dir.path()
                               << "/state\nLOG_LEVEL = info\n"
                               << extraConfig;
        }
        qputenv("VELMORA_AGENT_CONFIG", QFile::encodeName(m_dir.path() + QStringLiteral("/agent.conf")));
        m_process.setStandardErrorFile(logPath());
        // VELMORA_BENCH_DAEMON: another build's service, to compare with.
        const QString daemon = qEnvironmentVariableIsEmpty("VELMORA_BENCH_DAEMON")
            ? QStringLiteral(VELMORA_BIN_DIR "/VelmoraAgentDaemon")
            : qEnvironmentVariable("VELMORA_BENCH_DAEMON");
        m_process.start(daemon, arguments);
        if (!m_process.waitForStarted()) {
            m_error = QStringLiteral("cannot start the daemon");
            return;
        }
        for (int i = 0; i < 100 && !QFile::exists(controlPath()); ++i)
            QThread::msleep(50);
        if (!QFile::exists(controlPath()))
            m_error = QStringLiteral("the daemon does not listen");
    }
    ~BenchService() { stop(); }
    BenchService(const BenchService&) = delete;
    BenchService& operator=(const BenchService&) = delete;

    QString error() const { return m_error; }
    qint64 pid() const { return m_process.processId(); }
    QString ipcPath() const { return socketDir() + QStringLiteral("/ipc-43910.sock"); }
    QString controlPath() const { return socketDir() + QStringLiteral("/control.sock"); }
    QString logPath() const { return m_dir.path() + QStringLiteral("/daemon.log"); }

    // SIGTERM and the exit status (-1 when it was not running).
    int stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return m_process.exitCode();
        ::kill(pid_t(m_process.processId()), SIGTERM);
        m_process.waitForFinished(10000);
        return m_process.exitCode();
    }

private:
    QString socketDir() const { return m_dir.path() + QStringLiteral("/sock"); }

    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_error;
};

// Reads frames from a session socket until one of kind arrives; false on
// close or after 5 s.
inline bool waitForFrame(int fd, agent::FrameReader& reader, quint8 kind)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
    char buffer[4096];
    while (Clock::now() < end) {
        while (reader.hasFrame()) {
            if (reader.takeFrame().kind == kind)
                return true;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        reader.feed(buffer, n);
    }
    return false;
}
