#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace agent {

// REQ_STATE: what the tray agent reads of its user, sent when it changes
// (the user went idle past a minute, came back, locked or unlocked the
// screen), never at each reading. {"state": "active"|"idle"|"locked"} and,
// while idle or locked, "idle": the seconds without input at the reading.
// While an idle inhibitor that the agent sees holds, "hold": {"source",
// "who", "why"}: the service sees logind's inhibitors itself, but not the
// session bus's (the screen saver's, the session manager's), and applies the
// same bound to what the agent says (IdleHold). A hold starting or ending is
// a change too.
struct StateReport
{
    enum class State { Active, Idle, Locked };

    // An idle inhibitor as the agent sees it; its texts are cut
    // (IdleHold::holderText) both when sent and when read.
    struct Hold
    {
        QString source; // "logind", "screensaver" or "session-manager"
        QString who;
        QString why;

        bool operator==(const Hold& other) const
        {
            return source == other.source && who == other.who && why == other.why;
        }
    };

    State state = State::Active;
    std::optional<qint64> idleSeconds; // idle or locked: seconds without input
    std::optional<Hold> hold;

    QByteArray encode() const;
    // Throws AgentError (or PickleError) for a payload that is no report:
    // another state word, a negative or unreadable idle, a hold that is no
    // mapping of texts or names another source.
    static StateReport decode(const QByteArray& payload);

    static QString stateName(State state);
    static std::optional<State> stateNamed(const QString& name);

    bool operator==(const StateReport& other) const
    {
        return state == other.state && idleSeconds == other.idleSeconds && hold == other.hold;
    }
};

} // namespace agent
