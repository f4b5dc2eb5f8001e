#pragma once

#include <QByteArray>
#include <QString>

// A Unix datagram socket bound at a path, as systemd binds NOTIFY_SOCKET and
// the journal's socket, for tests that play those ends.
class DatagramSocket
{
public:
    explicit DatagramSocket(const QString& path);
    ~DatagramSocket();
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;

    bool bound() const { return m_bound; }
    // The next datagram within timeoutMs; empty when none came.
    QByteArray next(int timeoutMs = 5000);

private:
    int m_fd = -1;
    bool m_bound = false;
};
