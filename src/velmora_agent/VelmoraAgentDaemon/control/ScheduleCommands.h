#pragma once

#include "control/ControlReplies.h"

namespace agent::control {
struct Request;
} // namespace agent::control

namespace agent::linux_platform {

class PlannedLogoffs;
class SessionAccess;

// The schedule commands: a planned logoff set (logoff --at/--in), the plans
// listed, or one cancelled.
class ScheduleCommands
{
public:
    ScheduleCommands(const SessionAccess& access, ControlReplies& replies);

    // Planned logoffs are served once they are there.
    void setPlannedLogoffs(PlannedLogoffs* planned) { m_planned = planned; }

    // Answers the request; the id of the plan set or cancelled (empty for a
    // listing). Throws AgentError when refused.
    QString answer(ServerIPC::ClientId id, const ControlCaller& caller, const control::Request& request);

private:
    const SessionAccess& m_access;
    ControlReplies& m_replies;
    PlannedLogoffs* m_planned = nullptr;
};

} // namespace agent::linux_platform
