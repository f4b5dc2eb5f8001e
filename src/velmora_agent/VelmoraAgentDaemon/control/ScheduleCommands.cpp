#include "control/ScheduleCommands.h"

#include "ipc/control/ControlProtocol.h"
#include "ipc/control/ScheduleReport.h"
#include "schedule/PlannedLogoffs.h"
#include "sessions/SessionAccess.h"
#include "utils/Errors.h"

namespace agent::linux_platform {

ScheduleCommands::ScheduleCommands(const SessionAccess& access, ControlReplies& replies)
    : m_access(access)
    , m_replies(replies)
{ }

QString ScheduleCommands::answer(
    ServerIPC::ClientId id, const ControlCaller& caller, const control::Request& request)
{
    if (!m_planned)
        throw AgentError(QStringLiteral("planned logoffs are not available"));
    control::ScheduleReport report;
    report.unreadable = m_planned->unreadableNote();
    if (request.isPlanned()) {
        report.action = QStringLiteral("planned");
        report.plans.append(
            ControlReplies::planRow(m_planned->plan(request, qint64(caller.uid), &report.dropped)));
    } else if (!request.cancel.isEmpty()) {
        const std::optional<LogoffSchedule::Plan> plan = m_planned->find(request.cancel);
        if (!plan)
            throw AgentError(QStringLiteral("no planned logoff %1").arg(request.cancel));
        if (const QString refused = m_access.cancelRefusal(caller.uid, plan->user, plan->callerUid, plan->id);
            !refused.isEmpty())
            throw AgentError(refused);
        const std::optional<PlannedLogoffs::Cancelled> cancelled
            = m_planned->cancel(request.cancel, caller.uid);
        report.action = QStringLiteral("cancelled");
        report.plans.append(ControlReplies::planRow(cancelled->plan));
        report.reached = cancelled->reached;
        report.skipped = cancelled->skipped;
    } else {
        report.action = QStringLiteral("listed");
        for (const LogoffSchedule::Plan& plan : m_planned->plans())
            report.plans.append(ControlReplies::planRow(plan));
    }
    m_replies.send(id, control::REPLY_SCHEDULE, report.encode());
    return report.action == QLatin1String("listed") || report.plans.isEmpty() ? QString()
                                                                              : report.plans.first().id;
}

} // namespace agent::linux_platform
