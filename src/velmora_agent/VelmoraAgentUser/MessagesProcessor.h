#pragma once

#include <QThread>
#include <QVariantMap>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace agent {
class ClientIPC;
}

// The service link thread: opens the link in its constructor, then run()
// waits for the service's messages and emits one signal per known kind.
class MessagesProcessor : public QThread
{
    Q_OBJECT

public:
    MessagesProcessor();
    ~MessagesProcessor() override;

    void stop();
    bool isAlive() const;
    void requestInformation();
    void sendLogin(const QString& userName);
    void sendLogout(const QString& userName);
    // The user asks for more time; the service answers with information.
    void requestExtension();
    // The user confirmed reading the message with this id.
    void confirm(const QString& messageId);
    // The user's state changed (a pickled StateReport).
    void sendState(const QByteArray& report);

Q_SIGNALS:
    // `disconnect` and `exit` are the service's requests. They hide
    // QObject::disconnect and QThread::exit by name on purpose; the inherited
    // members stay reachable qualified (QObject::disconnect, QThread::exit).
    void disconnect();
    void logoff();
    void displayMessage(const QVariantMap& data);
    void script(const QString& script);
    void exit();
    void information(const QVariantMap& info);

protected:
    void run() override;

private:
    std::unique_ptr<agent::ClientIPC> ipc;
    std::atomic<bool> running { false };
    // Wakes the start pause of run() when stop() comes first, so a quit in the
    // first seconds does not wait the pause out.
    std::mutex m_pauseLock;
    std::condition_variable m_pauseWake;
    bool m_stopRequested = false; // under m_pauseLock
};
