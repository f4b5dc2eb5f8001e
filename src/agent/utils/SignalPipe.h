#pragma once

#include <QObject>
#include <initializer_list>

class QSocketNotifier;

namespace agent {

// Signals delivered into the event loop: the handler only writes the signal
// number (one byte) into a socket pair, and a QSocketNotifier on the other
// end turns it into `received` on the thread that made the pipe. One
// instance per process; its destructor puts the default handlers back.
class SignalPipe : public QObject
{
    Q_OBJECT

public:
    // Throws AgentError when the pair or a handler cannot be set up.
    explicit SignalPipe(std::initializer_list<int> signalNumbers, QObject* parent = nullptr);
    ~SignalPipe() override;

Q_SIGNALS:
    void received(int signalNumber);

private:
    void readSignals();
    // Default handlers back, pipe closed.
    void release();

    QList<int> m_signals;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace agent
