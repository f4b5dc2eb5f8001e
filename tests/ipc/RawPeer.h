#pragma once

#include <QByteArray>
#include <QString>
#include <QtEndian>
#include <atomic>
#include <thread>

// A frame's 4-byte big-endian length field, for hand-made frames.
inline QByteArray lengthField(quint32 length)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(length, bytes.data());
    return bytes;
}

// Plain-socket ends of the link that speak whatever bytes a test gives them,
// for frames the real classes would never write.

// A listening socket whose one connection is served on a background thread:
// optionally reads the client's HELLO frame, writes `reply`, then either
// closes or holds the connection open (without reading) until destruction.
class RawServer
{
public:
    explicit RawServer(const QString& path);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    void serveOnce(const QByteArray& reply, bool closeAfter, bool readHello = true);
    // The bytes the client sent as its HELLO.
    QByteArray hello() const;

private:
    int m_listenFd = -1;
    std::atomic<int> m_connFd { -1 };
    std::thread m_thread;
    QByteArray m_hello;
    std::atomic<bool> m_helloRead { false };
    std::atomic<bool> m_stop { false };
};

// A non-blocking client socket for driving a server from the test's thread.
class RawClient
{
public:
    explicit RawClient(const QString& path);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    // Writes all of bytes, waiting for the socket when it is full (so large
    // writes belong on a thread other than the server's). False on failure.
    bool write(const QByteArray& bytes);
    // Reads what is there into received(); true once the peer has closed.
    bool poll();
    // Everything received so far (reads what is there first).
    QByteArray received()
    {
        poll();
        return m_received;
    }
    bool closedByPeer()
    {
        poll();
        return m_closed;
    }
    void close();

private:
    int m_fd = -1;
    bool m_closed = false;
    QByteArray m_received;
};
