/*
 * Turns idle readings and elapsed session time into warning, countdown and end signals. Both
 * checks compute limit minus time used and pass the result to the shared final-stretch tracking;
 * the maximum session also runs through the sorted stages. Flags and an index kept between ticks
 * stop a warning from repeating at every call, while an end request repeats for as long as the
 * limit stays exceeded.
 */
#include "SessionPolicy.h"

#include "log/Logger.h"

#include <algorithm>
#include <functional>

SessionPolicy::SessionPolicy(QObject* parent)
    : QObject(parent)
{ }

void SessionPolicy::setStages(const QList<qint64>& secondsBeforeEnd)
{
    m_stages = secondsBeforeEnd;
    std::sort(m_stages.begin(), m_stages.end(), std::greater<qint64>());
    // Starting over means that stages already behind the remaining time are announced at the next
    // check.
    m_nextStage = 0;
}

void SessionPolicy::checkStages(double remainingTime)
{
    // More time (an extension, a new policy) re-arms the stages ahead again.
    while (m_nextStage > 0 && remainingTime >= double(m_stages.at(m_nextStage - 1)))
        --m_nextStage;
    // With stages 600 and 300, a remaining time of 599 moves the index to 1. A first check at 250
    // moves it straight to 2 with one signal, and an extension to 400 then takes it back to 1, so
    // 300 can be announced again.
    bool passed = false;
    while (m_nextStage < m_stages.size() && remainingTime < double(m_stages.at(m_nextStage))) {
        ++m_nextStage;
        passed = true;
    }
    if (passed)
        emit stageReached(remainingTime);
}

void SessionPolicy::updateFinal(End limit, double remainingTime)
{
    // Each limit has its own flag, so leaving one countdown does not withdraw the other. At zero
    // or below neither branch runs and the flag stays set.
    bool& inFinal = m_inFinal[int(limit)];
    if (remainingTime > 0 && remainingTime <= kFinalSeconds) {
        inFinal = true;
        emit finalStretch(limit, remainingTime);
    } else if (inFinal && remainingTime > kFinalSeconds) {
        inFinal = false;
        emit finalStretchLeft(limit);
    }
}

bool SessionPolicy::checkIdle(const IdleReader& read)
{
    // An idle limit of 0 means no idle limit, as 0 does for the maximum session:
    // taken literally it would log the user off right after the grace period.
    if (!m_maxIdleTime || *m_maxIdleTime == 0) {
        // 61 lies just outside the stretch, so a countdown still showing is withdrawn when the
        // limit goes away.
        updateFinal(End::Idle, kFinalSeconds + 1);
        return true;
    }
    // Only ticks with a nonzero limit use up the grace count, and setting a new limit does not
    // refill it.
    if (m_graceTimerShots > 0) {
        --m_graceTimerShots;
        return true;
    }
    const IdleReading reading = read();
    if (!reading.error.isNull()) {
        if (reading.error != m_lastIdleError)
            agent::logger.error(QStringLiteral("Session limit check failed: {}"), reading.error);
        else
            agent::logger.debug(QStringLiteral("Session limit check failed again: {}"), reading.error);
        m_lastIdleError = reading.error;
        return false;
    }
    // After a good reading, even the same failure counts as new and is logged as an error again.
    m_lastIdleError.clear();

    const double idleTime = reading.seconds;
    const double remainingTime = double(*m_maxIdleTime) - idleTime;
    if (remainingTime > kIdleWarnSeconds && !m_showIdleWarn) {
        m_showIdleWarn = true;
        emit idleWarningWithdrawn();
    }
    agent::logger.debug(QStringLiteral("User has been idle for: {}"), idleTime);
    // With a limit of 600, 481 idle seconds leave 119 and warn once. Exactly 120 neither warns nor
    // re-arms.
    if (m_showIdleWarn && remainingTime < kIdleWarnSeconds) {
        m_showIdleWarn = false;
        agent::logger.warn(QStringLiteral(
            "The user has been inactive for too long. The session will end if it does not resume"));
        emit idleWarning(remainingTime);
    }
    updateFinal(End::Idle, remainingTime);
    if (remainingTime <= 0) {
        agent::logger.info(QStringLiteral(
            "User has been idle for too long, notifying Broker that service can be reclaimed"));
        emit endRequested(End::Idle);
    }
    return true;
}

void SessionPolicy::checkMaxSession(double elapsedSeconds)
{
    if (!m_maxSessionTime || *m_maxSessionTime == 0) {
        agent::logger.debug(QStringLiteral("Returning because maxSessionTime is zero"));
        updateFinal(End::MaxSession, kFinalSeconds + 1);
        return;
    }
    const double remainingTime = double(*m_maxSessionTime) - elapsedSeconds;
    agent::logger.debug(QStringLiteral("Remaining time: {}"), remainingTime);
    checkStages(remainingTime);
    updateFinal(End::MaxSession, remainingTime);
    // This flag is never set again, so an extension brings back stages but not this warning.
    if (m_showMaxSessionWarn && remainingTime < kSessionWarnSeconds) {
        m_showMaxSessionWarn = false;
        agent::logger.warn(QStringLiteral("User session will expire in less that 5 minutes"));
        emit sessionWarning(remainingTime);
        // The end test waits for the next tick, so the warning always comes first.
        return;
    }
    if (remainingTime <= 0) {
        agent::logger.debug(QStringLiteral("Remaining time is less than zero, exiting and logoff"));
        emit endRequested(End::MaxSession);
    }
}
