#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace agent {

// REQ_STATE: what the tray agent reads of its user, sent when it changes
// (the user went idle past a minute, came back, locked or unlocked the
// screen), never at each reading. {"state": "active"|"idle"|"locked"} and,
// while idle or locked, "idle": the seconds without input at the reading.
struct StateReport
{
    enum class State { Active, Idle, Locked };

    State state = State::Active;
    std::optional<qint64> idleSeconds; // idle or locked: seconds without input

    QByteArray encode() const;
    // Throws AgentError (or PickleError) for a payload that is no report:
    // another state word, a negative or unreadable idle.
    static StateReport decode(const QByteArray& payload);

    static QString stateName(State state);
    static std::optional<State> stateNamed(const QString& name);

    bool operator==(const StateReport& other) const
    {
        return state == other.state && idleSeconds == other.idleSeconds;
    }
};

} // namespace agent
