#pragma once

#include <QObject>

class QSocketNotifier;

namespace agent::linux_platform {

// SIGTERM, SIGINT and SIGHUP delivered into the event loop: the handler only
// writes the signal number into a socket pair, and a QSocketNotifier turns it
// into the `terminate` signal (SIGHUP asks for a reload, not an end). One
// instance per process.
class SignalPipe : public QObject
{
    Q_OBJECT

public:
    // Throws AgentError when the pair or the handlers cannot be set up.
    explicit SignalPipe(QObject* parent = nullptr);
    ~SignalPipe() override;

Q_SIGNALS:
    void terminate(int signalNumber);

private:
    void readSignal();
    // Default handlers back, pipe closed.
    void release();

    QSocketNotifier* m_notifier = nullptr;
};

} // namespace agent::linux_platform
