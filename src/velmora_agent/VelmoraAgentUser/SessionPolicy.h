#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

// The session time limits as two state machines, one step per timer tick:
// the policy and, per tick, the elapsed session time and an idle reading go
// in; warnings and end requests come out as signals (direct, so an end
// request is acted on before the tick goes on). No clock, X server or
// service is involved, which keeps the tables testable on their own.
class SessionPolicy : public QObject
{
    Q_OBJECT

public:
    // Locked: the locked limit, counted by SessionLock (never by this class),
    // named here for the countdown that shows all three.
    enum class End { Idle, MaxSession, Locked };
    Q_ENUM(End)

    // Ticks with an idle limit during which the idle check is skipped.
    static constexpr int kGraceTicks = 6;
    // Remaining idle time below which the user is warned; above it the warning is re-armed.
    static constexpr double kIdleWarnSeconds = 120;
    // Remaining session time below which the (one) session warning is given.
    static constexpr double kSessionWarnSeconds = 300;
    // The last stretch of either limit, counted down on screen.
    static constexpr double kFinalSeconds = 60;

    // One reading of the idle source: seconds without input, or why it failed.
    struct IdleReading
    {
        double seconds = 0;
        QString error; // null when the reading succeeded
    };
    using IdleReader = std::function<IdleReading()>;

    explicit SessionPolicy(QObject* parent = nullptr);

    // No limit: none. An idle limit of 0 is also no limit (see checkIdle).
    void setIdleLimit(std::optional<long long> seconds) { m_maxIdleTime = seconds; }
    // 0 switches the maximum off.
    void setMaxSession(long long seconds) { m_maxSessionTime = seconds; }
    // When to tell the user before the maximum session ends: seconds before
    // the end, longest first. A stage is given once while its time lies ahead.
    void setStages(const QList<qint64>& secondsBeforeEnd);

    std::optional<long long> idleLimit() const { return m_maxIdleTime; }
    std::optional<long long> maxSession() const { return m_maxSessionTime; }
    bool idleWarnArmed() const { return m_showIdleWarn; }
    bool sessionWarnArmed() const { return m_showMaxSessionWarn; }
    int graceTicks() const { return m_graceTimerShots; }

    // The idle check of one tick. read is called at most once, and only when
    // the limit is watched. Returns false when the reading failed (logged).
    bool checkIdle(const IdleReader& read);
    // The maximum-session check of one tick.
    void checkMaxSession(double elapsedSeconds);

Q_SIGNALS:
    void idleWarning(double remainingSeconds);
    // The user became active again after an idle warning.
    void idleWarningWithdrawn();
    void sessionWarning(double remainingSeconds);
    // The maximum session passed a stage (several passed in one tick: one signal).
    void stageReached(double remainingSeconds);
    // At each tick within the final stretch of a limit, and once when it is
    // left again (the user became active, or more time was granted).
    void finalStretch(SessionPolicy::End limit, double remainingSeconds);
    void finalStretchLeft(SessionPolicy::End limit);
    void endRequested(SessionPolicy::End reason);

private:
    void checkStages(double remainingTime);
    // Tells the final stretch of one limit: in it (remaining in (0, 60]) or out.
    void updateFinal(End limit, double remainingTime);

    std::optional<long long> m_maxIdleTime;
    bool m_showIdleWarn = true;
    std::optional<long long> m_maxSessionTime;
    bool m_showMaxSessionWarn = true;
    int m_graceTimerShots = kGraceTicks;
    QList<qint64> m_stages;
    // Stages before this index have been given.
    int m_nextStage = 0;
    bool m_inFinal[3] = { false, false, false };
    // The last failure of the idle source, so that a source that keeps
    // failing is reported at error level once rather than every 5 seconds.
    QString m_lastIdleError;
};
