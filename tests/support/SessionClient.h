#pragma once

#include "Daemon.h"

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <csignal>
#include <functional>
#include <memory>

// A session of the service played by peer_tool.py (session mode), beside the
// daemon and the admin's tool of Daemon.h. What it sees goes to an events
// file, never to a pipe the test might not drain, so it never blocks on the
// test.
namespace service_test {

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
