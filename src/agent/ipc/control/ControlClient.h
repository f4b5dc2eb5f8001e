#pragma once

#include <QByteArray>
#include <QString>

namespace agent {

// The admin's end of the control socket: one blocking request and its reply,
// every wait bounded by the timeout. Accepts only a service running as root
// or as this user (kernel peer credentials).
class ControlClient
{
public:
    struct Reply
    {
        quint8 kind = 0;
        QByteArray payload;
    };

    explicit ControlClient(const QString& socketPath, int timeoutMs = 10000);

    // Connects, says HELLO, sends the request and returns the service's reply.
    // Throws IpcError when the service cannot be reached or the link fails.
    Reply request(quint8 kind, const QByteArray& payload);

private:
    QString m_path;
    int m_timeoutMs;
};

} // namespace agent
