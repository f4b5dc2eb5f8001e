#pragma once

#include <QString>
#include <QVariant>
#include <atomic>
#include <memory>
#include <optional>

namespace agent {

// One message from the service: its kind and its data. The data is a
// QByteArray for MSG_MESSAGE, MSG_INFORMATION and unknown kinds (the raw
// payload), a QString for MSG_SCRIPT (the script, decoded from UTF-8) and
// empty for MSG_DISCONNECT and MSG_LOGOFF.
struct ServiceMessage
{
    quint8 msgId = 0;
    QVariant data;
};

// The session's end of the service link: a Unix stream socket to the service,
// checked with the kernel's peer credentials (root or this user only).
//
// Thread use: getMessage() and `running` on the link thread; everything else
// on the GUI thread. stop() wakes a waiting getMessage() at once. Messages
// that arrive before the first getMessage() are kept until fetched.
class ClientIPC
{
public:
    // The service's socket for this port (see ipcSocketPath).
    explicit ClientIPC(int port);
    // A service socket at an explicit path (tools, tests).
    explicit ClientIPC(const QString& socketPath);
    ~ClientIPC();
    ClientIPC(const ClientIPC&) = delete;
    ClientIPC& operator=(const ClientIPC&) = delete;

    // Connects, checks the peer and exchanges HELLO. Throws IpcError.
    void start();

    // Writes wait at most this long for the socket to take a frame; a write
    // that times out ends the link (the stream would be cut inside a frame).
    static constexpr int kWriteTimeoutMs = 2000;

    // Sends REQ_INFORMATION; true once the request was handed to the socket.
    // Throws IpcError when the link is down or the write fails: a session
    // whose request did not go out would run with no policy. logindSession:
    // the session the agent runs in (XDG_SESSION_ID), for a service that
    // cannot tell it from the agent's pid; older services ignore it.
    bool requestInformation(const QString& logindSession = {});
    // Send REQ_LOGIN / REQ_LOGOUT. Throw IpcError when the link is down or
    // the write fails.
    void sendLogin(const QString& userName);
    void sendLogout(const QString& userName);
    // Sends REQ_EXTEND: the user asks for more time. Throws IpcError as above.
    void requestExtension();
    // Sends REQ_ACK: the user confirmed reading the message with this id.
    // Throws IpcError as above.
    void confirm(const QString& messageId);
    // Sends REQ_STATE: the user's state changed. Only to a service that said
    // it reads them (MSG_INFORMATION "states"). Throws IpcError as above.
    void sendState(const QByteArray& report);

    // Waits for the next message; nothing once no further message will come
    // (stop() was called or the link ended). Throws IpcError on a malformed
    // frame, which also ends the link.
    std::optional<ServiceMessage> getMessage();

    // Ends the link; a waiting getMessage() returns nothing. Safe to call
    // twice and from another thread than getMessage()'s.
    void stop();

    // True while the link is up; false once it has gone down (getMessage()
    // has returned nothing or thrown for the end of the link) or stop() ran.
    std::atomic<bool> running { false };

    QString socketPath() const;

private:
    struct Private;
    std::unique_ptr<Private> m_d;
};

} // namespace agent
