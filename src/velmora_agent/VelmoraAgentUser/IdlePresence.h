#pragma once

#include "ipc/session/StateReport.h"
#include "linux/login1/InhibitorWatch.h"
#include "utils/IdleHold.h"

#include <QObject>
#include <QString>

class QDBusMessage;

// Whether someone is there though nobody types: an idle inhibitor the desktop
// already knows of holds the idle limit off, within SESSION_IDLE_INHIBIT_MAX
// (the rule is IdleHold's, the service's backstop applies the same). Sources:
// logind's block inhibitors with "idle" of our uid (followed by signal), the
// screen saver's inhibits (org.freedesktop.ScreenSaver HasInhibit) and
// GNOME's session manager (IsInhibited with the idle flag) on the session
// bus, asked at each check. Every call is asynchronous with a 2 s timeout and
// one in flight per source: a desktop service that does not answer never
// holds the check tick; its last answer stands meanwhile. Where no service
// answers, the idle time is the input's.
class IdlePresence : public QObject
{
    Q_OBJECT

public:
    // boundSeconds 0: inhibitors are ignored and nothing is asked.
    explicit IdlePresence(qint64 boundSeconds, QObject* parent = nullptr);

    // Follows logind's inhibitors.
    void start();
    // Asks the session bus's desktop services again; the answers come later.
    void poll();
    // The idle time of a reading of the input's idle seconds, held off by an
    // inhibitor within the bound; logs when the bound runs out.
    double idleSeconds(double inputIdleSeconds);
    bool held() const { return m_hold.held(); }
    // The inhibitor that holds now, for the service (whose backstop applies
    // the same bound to it); nothing while none is held.
    std::optional<agent::StateReport::Hold> holder() const;

private:
    struct Source
    {
        bool held = false;
        bool asking = false;
        QString who;
        QString why;
    };
    enum SourceIndex { Logind, ScreenSaver, GnomeSession, SourceCount };

    void logindListed(const QList<agent::login1::Inhibitor>& inhibitors);
    void ask(SourceIndex index, const QDBusMessage& call);
    // The sources taken together: a hold starts or ends.
    void update();

    agent::IdleHold m_hold;
    agent::login1::InhibitorWatch m_logind;
    Source m_sources[SourceCount];
    // The last input as of the last reading, on the monotonic clock.
    qint64 m_inputIdleSinceMs = 0;
    bool m_holding = false;
    QString m_who;
    std::optional<agent::StateReport::Hold> m_holder;
};
