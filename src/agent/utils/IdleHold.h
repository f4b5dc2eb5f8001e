#pragma once

#include "utils/Clock.h"

#include <QString>
#include <QtGlobal>
#include <limits>
#include <optional>

namespace agent {

// How long an idle inhibitor (a video call, a presentation, a media player)
// may hold off the idle end of a session: idle time does not run while one is
// held, for at most the bound per stretch of idleness. Past the bound the
// idle limit runs again from the moment it ran out; releasing the inhibitor
// lets the idle time count from the release. Both the tray agent and the
// service's backstop apply this one rule, so that neither ends a session the
// other spares.
//
// Plain code on the monotonic clock (milliseconds). The caller says when an
// inhibitor starts or stops holding and gives, with every question, the
// moment of the user's last input (inputIdleSinceMs); input later than the
// hold's start begins a new stretch with the whole bound again.
class IdleHold
{
public:
    // The bound's default, seconds (SESSION_IDLE_INHIBIT_MAX).
    static constexpr qint64 kDefaultBoundSeconds = 14400;

    // An inhibitor's who and why are the inhibiting program's own words, of
    // any length: kept and passed on (the audit, the state report) cut to
    // this many characters, and escaped (untrusted()) in a log line.
    static constexpr int kHolderTextMax = 128;
    static QString holderText(const QString& text);

    // boundSeconds 0: inhibitors are ignored.
    explicit IdleHold(const Clock& clock = Clock::instance(), qint64 boundSeconds = kDefaultBoundSeconds);

    void setBoundSeconds(qint64 boundSeconds);
    qint64 boundSeconds() const { return m_boundMs / 1000; }
    // An inhibitor is held (true) or none is any more (false), now.
    void setHeld(bool held, qint64 inputIdleSinceMs);
    bool held() const { return m_heldSinceMs.has_value(); }

    // Where the idle time counts from: the last input, moved on past the
    // time an inhibitor held it off.
    qint64 idleSinceMs(qint64 inputIdleSinceMs) const;
    // The idle time in seconds for an idle reading in seconds.
    double idleSeconds(double inputIdleSeconds) const;
    // Whether an inhibitor holds the idle time off now (held, bound not used up).
    bool holding(qint64 inputIdleSinceMs) const;
    // When the bound of the present hold runs out; nothing when none holds.
    std::optional<qint64> boundEndsAtMs(qint64 inputIdleSinceMs) const;

private:
    struct Stretch
    {
        qint64 spentMs = 0; // of the bound, by holds already released
        // Idle time counts from here at the earliest; none before a hold.
        qint64 coveredUntilMs = std::numeric_limits<qint64>::min();
    };
    // What released holds left for the stretch that began at inputIdleSinceMs.
    Stretch stretchOf(qint64 inputIdleSinceMs) const;
    // The present hold's start within the stretch and what is left of the bound.
    bool current(qint64 inputIdleSinceMs, qint64* startMs, qint64* leftMs) const;

    const Clock* m_clock; // a pointer: a hold is kept in containers
    qint64 m_boundMs = 0;
    std::optional<qint64> m_heldSinceMs;
    qint64 m_stretchSinceMs = 0; // the last input of the stretch the budget belongs to
    Stretch m_stretch;
};

} // namespace agent
