#include "ipc/session/StateReport.h"

#include "ipc/MessageKeys.h"
#include "ipc/pickle/Pickle.h"
#include "ipc/session/Messages.h"
#include "utils/Errors.h"
#include "utils/IdleHold.h"

#include <QStringList>
#include <QVariantMap>

namespace agent {

namespace {

    const QStringList kHoldSources { QStringLiteral("logind"), QStringLiteral("screensaver"),
        QStringLiteral("session-manager") };

    StateReport::Hold holdOf(const QVariant& value)
    {
        if (value.userType() != QMetaType::QVariantMap)
            throw AgentError(QStringLiteral("the state report's hold is not a mapping"));
        const QVariantMap map = value.toMap();
        const auto text = [&map](const QString& key) {
            const QVariant field = map.value(key);
            if (field.isValid() && field.userType() != QMetaType::QString)
                throw AgentError(QStringLiteral("the state report's hold has a %1 that is no text").arg(key));
            return IdleHold::holderText(field.toString());
        };
        StateReport::Hold hold { text(keys::Source), text(keys::Who), text(keys::Why) };
        if (!kHoldSources.contains(hold.source))
            throw AgentError(QStringLiteral("the state report's hold names no source"));
        return hold;
    }

} // namespace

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
    if (hold)
        map.insert(keys::Hold,
            QVariantMap { { keys::Source, hold->source }, { keys::Who, IdleHold::holderText(hold->who) },
                { keys::Why, IdleHold::holderText(hold->why) } });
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
    // An older service never reads it; a newer one bounds what it holds off.
    if (map.contains(keys::Hold))
        report.hold = holdOf(map.value(keys::Hold));
    return report;
}

} // namespace agent
