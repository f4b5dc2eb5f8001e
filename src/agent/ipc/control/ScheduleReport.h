#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

// The control link's answer about planned logoffs (REPLY_SCHEDULE), shared by
// the service and the admin's tool.
namespace agent::control {

// One planned logoff as the admin sees it.
struct PlanRow
{
    QString id;
    QString at; // ISO 8601, UTC
    QString user; // empty: everyone (or the group's members)
    QString group; // the members of this group; empty: user's
    QString shutdown; // the machine's scheduled shutdown it follows (its kind); empty: an admin's plan
    QList<qint64> stagesLeft; // seconds before the time, longest first
    QString message;
    bool noNewLogins = false;
    qint64 callerUid = -1;

    QVariantMap toMap() const;
    // Throws AgentError when a field has the wrong type.
    static PlanRow fromMap(const QVariantMap& map);
};

// What was done ("planned", "cancelled" or "listed"), the plans concerned
// (every one for a listing) and, for a cancel, how many sessions were told.
struct ScheduleReport
{
    QString action;
    QList<PlanRow> plans;
    qint64 reached = 0;
    qint64 skipped = 0;
    // For "planned": the stages asked for whose time had passed already.
    QList<qint64> dropped;
    // Why the schedule file could not be read at start; empty when it was.
    QString unreadable;

    QByteArray encode() const;
    // Throws AgentError (or PickleError) when the payload is not such a report.
    static ScheduleReport decode(const QByteArray& payload);
};

} // namespace agent::control
