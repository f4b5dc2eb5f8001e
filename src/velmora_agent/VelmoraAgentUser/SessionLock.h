#pragma once

#include <QObject>
#include <QString>

class QDBusMessage;

// The lock step before the idle end: past SESSION_IDLE_LOCK seconds idle the
// session is locked through logind (Session.Lock of our own session, which
// the session's owner may call; a locker listening to logind's Lock signal,
// xss-lock for one, locks the screen); shortly before, the user is told.
// A session that stays locked (logind's LockedHint, followed by signal) for
// SESSION_MAX_LOCKED seconds is ended. The idle end itself counts on as
// before. Every call is asynchronous: logind never holds the check tick.
class SessionLock : public QObject
{
    Q_OBJECT

public:
    // Seconds before the lock at which the user is told.
    static constexpr double kNoticeSeconds = 30;

    explicit SessionLock(QObject* parent = nullptr);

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

private Q_SLOTS:
    void onPropertiesChanged(const QDBusMessage& message);

private:
    void findSession();
    void lockNow();
    void setLocked(bool locked);

    qint64 m_lockSeconds = 0;
    qint64 m_maxLockedSeconds = 0;
    QString m_path; // our logind session's object
    bool m_looking = false;
    bool m_locked = false;
    qint64 m_lockedSinceMs = 0;
    // Once per stretch of idleness: the notice and the lock request.
    bool m_told = false;
    bool m_asked = false;
    bool m_ended = false;
};
