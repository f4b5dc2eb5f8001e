#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <csignal>
#include <functional>
#include <memory>

class TestConfig;

// Helpers that drive the real programs from outside: the daemon, the admin's
// tool and Python sessions. Output goes to files, never to pipes the test
// might not drain, so no program ever blocks on the test.
namespace service_test {

bool runningAsRoot();
QString binary(const QString& name);
// The folders above the test's config and sockets made reachable (not
// writable) for other users, the config file readable by them.
void openToOtherUsers(const TestConfig& config);

class Daemon
{
public:
    explicit Daemon(const TestConfig& config);
    ~Daemon();

    // Starts VelmoraAgentDaemon and waits until it listens; false when it
    // ended or did not listen in time.
    bool start(const QStringList& arguments = {});
    // Sends the signal and waits for the end; the exit status, -1 on a crash
    // or timeout.
    int stop(int signalNumber = SIGTERM);
    // Waits for the end of a daemon that is expected to exit by itself.
    int waitForExit();
    QString log() const;
    bool waitForLog(const QString& text, int timeoutMs = 5000) const;
    qint64 pid() const { return m_process.processId(); }
    QString ipcSocket() const;
    QString controlSocket() const;

private:
    const TestConfig& m_config;
    QString m_logPath;
    QProcess m_process;
};

struct CtlResult
{
    int status = -1;
    QString out;
    QString err;
};

// Runs velmora-agentctl with the test's configuration, as root or as nobody.
CtlResult runCtl(const QStringList& arguments, const QByteArray& input = {}, bool asNobody = false);

class SessionClient
{
public:
    struct Options
    {
        bool asNobody = false;
        bool hello = true;
        bool read = true;
    };

    SessionClient(const QString& socketPath, const QString& eventsPath, const Options& options);
    SessionClient(const QString& socketPath, const QString& eventsPath);
    ~SessionClient();

    // Waits until the HELLO exchange is done (or the connection is made, without HELLO).
    bool waitReady();
    void command(const QString& line);
    QList<QJsonObject> events() const;
    QList<QJsonObject> frames() const;
    bool waitForFrames(int count, int timeoutMs = 5000) const;
    bool waitClosed(int timeoutMs = 5000) const;
    bool isClosed() const;

private:
    bool hasEvent(const QString& name) const;

    QString m_eventsPath;
    Options m_options;
    QProcess m_process;
};

} // namespace service_test
