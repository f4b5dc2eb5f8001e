#pragma once

#include "SessionPolicy.h"

#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;

// The last minute of a limit on screen: a small window on top of the others
// that counts down each second and says that unsaved work will be lost. It
// never takes the keyboard from the window the user works in. It follows the
// soonest of the limits (idle, maximum, locked: the last closes on unlock); the idle countdown ends at the
// user's first input (seen through the idle reading, once a second), the session countdown when more time
// comes. Where the service offers more time, a button asks for it.
class CountdownWindow : public QWidget
{
    Q_OBJECT

public:
    // Seconds without input now, or nothing when the reading failed.
    using IdleProbe = std::function<std::optional<double>()>;

    explicit CountdownWindow(IdleProbe idleProbe, QWidget* parent = nullptr);
    ~CountdownWindow() override;

    // The limit ends in remainingSeconds (as the last check measured it).
    void countDown(SessionPolicy::End limit, double remainingSeconds);
    // The limit is no longer in its last minute.
    void withdraw(SessionPolicy::End limit);
    // The button for more time: shown while left > 0 and seconds > 0.
    void offerExtension(qint64 seconds, qint64 left);

    // Whole seconds to the sooner end being shown; -1 when none is.
    int secondsLeft() const;
    QString text() const;

Q_SIGNALS:
    void extensionRequested();

private:
    void tick();
    void refresh();

    IdleProbe m_idleProbe;
    QLabel* m_text = nullptr;
    QPushButton* m_extend = nullptr;
    QTimer m_timer;
    // The end of each limit on the monotonic clock, while counted down.
    std::optional<qint64> m_endMs[3];
    std::optional<double> m_lastIdle;
    qint64 m_extendSeconds = 0;
};
