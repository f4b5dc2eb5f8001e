#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <optional>

class QDBusMessage;

// The lock step before the idle end: past SESSION_IDLE_LOCK seconds idle the
// session is locked through logind (Session.Lock of our own session, which
// the session's owner may call; a locker listening to logind's Lock signal,
// xss-lock for one, locks the screen); shortly before, the user is told.
// A session that stays locked for SESSION_MAX_LOCKED seconds is ended.
// Locked is logind's LockedHint (followed by signal) where logind has one
// for our session; where it has none (no session of ours, a logind without
// the property) the screen saver's active state on the session bus
// (org.freedesktop.ScreenSaver GetActive, then its ActiveChanged signal). The idle end itself counts on as
// before. Every call is asynchronous: logind never holds the check tick.
class SessionLock : public QObject
{
    Q_OBJECT

public:
    // Seconds before the lock at which the user is told.
    static constexpr double kNoticeSeconds = 30;

    explicit SessionLock(QObject* parent = nullptr);

    // Seconds before the locked limit's end at which the user is warned
    // (SESSION_WARNINGS, as for the maximum session); once per lock.
    void setStages(const QList<qint64>& secondsBeforeEnd);

    // 0: no lock step, no locked limit. Looks our session up once either is set.
    void setPolicy(qint64 lockSeconds, qint64 maxLockedSeconds);
    bool active() const { return m_lockSeconds > 0 || m_maxLockedSeconds > 0; }
    // One check with the session's idle time (held off by inhibitors as the
    // idle end's).
    void check(double idleSeconds);
    bool locked() const { return m_locked; }

Q_SIGNALS:
    // The session is locked in about this many seconds.
    void lockComing(double seconds, qint64 maxLockedSeconds);
    // Locked for longer than SESSION_MAX_LOCKED.
    void endRequested();
    // A stage of the warnings before the locked limit ends the session, and
    // at each check of its last minute the time left (for the countdown).
    void lockedWarning(double remainingSeconds);
    void lockedFinalStretch(double remainingSeconds);
    // Unlocked (or the limit gone) while its end was being counted down.
    void lockedCountStopped();

private Q_SLOTS:
    void onPropertiesChanged(const QDBusMessage& message);
    void onScreenSaverActiveChanged(bool active);

private:
    void findSession();
    void watchScreenSaver();
    void lockNow();
    // logind's word where it has one, else the screen saver's.
    void updateLocked();
    void setLocked(bool locked);

    qint64 m_lockSeconds = 0;
    qint64 m_maxLockedSeconds = 0;
    QString m_path; // our logind session's object
    bool m_looking = false;
    bool m_locked = false;
    std::optional<bool> m_lockedHint; // logind's LockedHint; none where it gave none
    bool m_screenSaverActive = false;
    bool m_watchingScreenSaver = false;
    qint64 m_lockedSinceMs = 0;
    // Once per stretch of idleness: the notice and the lock request.
    bool m_told = false;
    bool m_asked = false;
    bool m_ended = false;
    QList<qint64> m_stages; // longest first
    int m_nextStage = 0; // of this lock
    bool m_counting = false; // the countdown shows the locked limit
};
