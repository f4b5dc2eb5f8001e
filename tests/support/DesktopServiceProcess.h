#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// The real agent service (VelmoraAgentDaemon of the build tree) run as a
// child process, and the admin's tool to look into it. Construct a
// TestConfig first: both programs read the file it exports.
//
//     TestConfig cfg;
//     DesktopServiceProcess service;
//     QVERIFY(service.start());
//     QTRY_VERIFY(!DesktopServiceProcess::loggedInUsers().isEmpty());
class DesktopServiceProcess
{
public:
    DesktopServiceProcess() = default;
    ~DesktopServiceProcess();
    DesktopServiceProcess(const DesktopServiceProcess&) = delete;
    DesktopServiceProcess& operator=(const DesktopServiceProcess&) = delete;

    // Starts the service; true once its session socket accepts connections.
    bool start(int timeoutMs = 10000);
    // SIGTERM, then waits for the end (the service removes its sockets).
    void stop();
    // What the service wrote to standard error so far.
    QString log();

    // velmora-agentctl with these arguments: its standard output; the exit
    // status in *status when given.
    static QString ctl(const QStringList& arguments, int* status = nullptr);
    // User names of the connected sessions that announced a login.
    static QStringList loggedInUsers();

private:
    QProcess m_process;
    QString m_log;
};
