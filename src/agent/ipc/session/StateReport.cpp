#include "ipc/session/StateReport.h"

#include "ipc/MessageKeys.h"
#include "ipc/pickle/Pickle.h"
#include "ipc/session/Messages.h"
#include "utils/Errors.h"

#include <QVariantMap>

namespace agent {

QString StateReport::stateName(State state)
{
    switch (state) {
    case State::Idle:
        return QStringLiteral("idle");
    case State::Locked:
        return QStringLiteral("locked");
    case State::Active:
        break;
    }
    return QStringLiteral("active");
}

std::optional<StateReport::State> StateReport::stateNamed(const QString& name)
{
    for (const State state : { State::Active, State::Idle, State::Locked }) {
        if (stateName(state) == name)
            return state;
    }
    return std::nullopt;
}

QByteArray StateReport::encode() const
{
    QVariantMap map { { keys::State, stateName(state) } };
    if (idleSeconds)
        map.insert(keys::Idle, *idleSeconds);
    return pickle::dumps(map);
}

StateReport StateReport::decode(const QByteArray& payload)
{
    const QVariantMap map = decodeMapping(payload);
    StateReport report;
    const std::optional<State> state = stateNamed(map.value(keys::State).toString());
    if (!state || map.value(keys::State).userType() != QMetaType::QString)
        throw AgentError(QStringLiteral("the state report names no state"));
    report.state = *state;
    const QVariant idle = map.value(keys::Idle);
    if (idle.isValid()) {
        bool ok = false;
        const qint64 seconds = idle.toLongLong(&ok);
        if (!ok || seconds < 0 || idle.userType() == QMetaType::QString)
            throw AgentError(QStringLiteral("the state report's idle is not a number of seconds"));
        report.idleSeconds = seconds;
    }
    return report;
}

} // namespace agent
