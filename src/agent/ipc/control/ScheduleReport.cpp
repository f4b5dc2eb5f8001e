/*
 * Turns a schedule report and its plan rows into a pickled mapping and back. encode() maps each
 * row with PlanRow::toMap() and pickles the whole; decode() unpickles, checks the shape and hands
 * each plan to PlanRow::fromMap(). Reading is strict about types and lenient about absence: a
 * missing key leaves an empty or default value, while a value of another type raises AgentError.
 */
#include "ipc/control/ScheduleReport.h"

#include "ipc/MessageKeys.h"
#include "ipc/pickle/Pickle.h"
#include "utils/Errors.h"

namespace agent::control {

namespace {

    // An absent key gives an invalid QVariant, as does a stored None; both pass, and the caller's
    // toString() or toList() makes an empty value of them. A present value must match the type
    // exactly, as QVariant would otherwise convert it silently, the number 5 into the text "5",
    // say.
    QVariant field(const QVariantMap& map, const QString& key, int type)
    {
        const QVariant value = map.value(key);
        if (value.isValid() && value.userType() != type)
            throw AgentError(QStringLiteral("field %1 of a plan has the wrong type").arg(key));
        return value;
    }

} // namespace

QVariantMap PlanRow::toMap() const
{
    QVariantList stages;
    for (const qint64 seconds : stagesLeft)
        stages.append(seconds);
    QVariantMap map { { keys::Id, id }, { keys::At, at }, { keys::User, user }, { keys::Warnings, stages },
        { keys::Text, message }, { keys::NoNewLogins, noNewLogins }, { keys::CallerUid, callerUid } };
    // group and shutdown are left out when empty; fromMap() reads the missing key back as an empty
    // string.
    if (!group.isEmpty())
        map.insert(keys::Group, group);
    if (!shutdown.isEmpty())
        map.insert(keys::Shutdown, shutdown);
    return map;
}

PlanRow PlanRow::fromMap(const QVariantMap& map)
{
    PlanRow row;
    row.id = field(map, keys::Id, QMetaType::QString).toString();
    row.at = field(map, keys::At, QMetaType::QString).toString();
    row.user = field(map, keys::User, QMetaType::QString).toString();
    row.group = field(map, keys::Group, QMetaType::QString).toString();
    row.shutdown = field(map, keys::Shutdown, QMetaType::QString).toString();
    for (const QVariant& seconds : field(map, keys::Warnings, QMetaType::QVariantList).toList()) {
        // field() vouches only for the list itself, so each element is checked here.
        if (seconds.userType() != QMetaType::LongLong)
            throw AgentError(QStringLiteral("a plan's stage is not a number of seconds"));
        row.stagesLeft.append(seconds.toLongLong());
    }
    row.message = field(map, keys::Text, QMetaType::QString).toString();
    row.noNewLogins = field(map, keys::NoNewLogins, QMetaType::Bool).toBool();
    // Tested before converting: toLongLong() on an absent value would give 0, which is a real uid,
    // whereas -1 is the struct's default.
    const QVariant caller = field(map, keys::CallerUid, QMetaType::LongLong);
    row.callerUid = caller.isValid() ? caller.toLongLong() : -1;
    return row;
}

QByteArray ScheduleReport::encode() const
{
    QVariantList list;
    for (const PlanRow& plan : plans)
        list.append(plan.toMap());
    QVariantMap map { { keys::Action, action }, { keys::Plans, list }, { keys::Reached, reached },
        { keys::Skipped, skipped } };
    // Only when there is something to say: an older tool reads the rest.
    if (!dropped.isEmpty()) {
        QVariantList stages;
        for (const qint64 seconds : dropped)
            stages.append(seconds);
        map.insert(keys::Dropped, stages);
    }
    if (!unreadable.isEmpty())
        map.insert(keys::Unreadable, unreadable);
    return pickle::dumps(map);
}

ScheduleReport ScheduleReport::decode(const QByteArray& payload)
{
    // loads() raises PickleError for bytes it cannot decode. That class derives from AgentError,
    // so one catch of AgentError covers this and the checks below.
    const QVariant decoded = pickle::loads(payload);
    if (decoded.userType() != QMetaType::QVariantMap)
        throw AgentError(QStringLiteral("the schedule reply is not a mapping"));
    const QVariantMap map = decoded.toMap();
    ScheduleReport report;
    report.action = field(map, keys::Action, QMetaType::QString).toString();
    for (const QVariant& item : field(map, keys::Plans, QMetaType::QVariantList).toList()) {
        if (item.userType() != QMetaType::QVariantMap)
            throw AgentError(QStringLiteral("a plan of the schedule reply is not a mapping"));
        report.plans.append(PlanRow::fromMap(item.toMap()));
    }
    report.reached = field(map, keys::Reached, QMetaType::LongLong).toLongLong();
    report.skipped = field(map, keys::Skipped, QMetaType::LongLong).toLongLong();
    for (const QVariant& seconds : field(map, keys::Dropped, QMetaType::QVariantList).toList()) {
        if (seconds.userType() != QMetaType::LongLong)
            throw AgentError(QStringLiteral("a dropped stage is not a number of seconds"));
        report.dropped.append(seconds.toLongLong());
    }
    report.unreadable = field(map, keys::Unreadable, QMetaType::QString).toString();
    return report;
}

} // namespace agent::control
