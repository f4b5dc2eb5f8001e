#pragma once

#include "ipc/session/MessageKinds.h"

#include <QtGlobal>
#include <cstddef>

// Every frame kind of the control link (control.sock) and which request
// carries each of the admin's commands: one table that the tool
// (velmora-agentctl) and the service both read, so that neither can pick a
// kind of its own. The opening is the session link's HELLO (REQ_HELLO,
// MSG_HELLO). The payloads are described beside their types
// (ControlProtocol.h, MessageReports.h, ControlAudit.h, ScheduleReport.h)
// and in docs/service.md.
namespace agent::control {

// Client → service.
constexpr quint8 REQ_SESSIONS = 0xA0; // empty, or a pickled SessionsQuery (SessionsReport.h)
constexpr quint8 REQ_SEND = 0xA1; // pickled Request mapping: every command without a request of its own
constexpr quint8 REQ_POLICY = 0xA2; // pickled PolicyQuery mapping, no user for everyone's
constexpr quint8 REQ_MESSAGES = 0xA6; // empty payload
constexpr quint8 REQ_AUDIT = 0xA7; // pickled AuditQuery mapping

// Service → client.
constexpr quint8 REPLY_SENT = 0x20; // pickled SentReport mapping {"reached": n, "skipped": n}
constexpr quint8 REPLY_SESSIONS = 0x21; // pickled SessionsReply (SessionsReport.h)
constexpr quint8 REPLY_POLICY = 0x22; // pickled PolicyReport mapping
// A planned logoff set, the schedule listed or one plan cancelled.
constexpr quint8 REPLY_SCHEDULE = 0x26; // pickled ScheduleReport mapping
constexpr quint8 REPLY_CONFIRMED = 0x27; // pickled WaitReport mapping
// pickled {"messages": [MessageRow mapping, ...], "omitted": n}, oldest first
constexpr quint8 REPLY_MESSAGES = 0x28;
constexpr quint8 REPLY_AUDIT = 0x29; // pickled AuditReply mapping
constexpr quint8 REPLY_ERROR = 0x2F; // UTF-8 reason

// The admin's commands. Their words, the same on the command line and on the
// wire, are in one table (commandName, commandNamed, ControlProtocol.h).
enum class Command {
    Sessions,
    Message,
    Script,
    Logoff,
    Disconnect,
    Policy,
    Extend,
    Schedule,
    Messages,
    Audit
};

// The request that carries a command: sessions, messages and audit have
// requests of their own, every other command travels as a REQ_SEND. One
// exception sits outside the commands: `policy --show` changes nothing and
// asks with REQ_POLICY.
constexpr quint8 requestKindOf(Command command)
{
    switch (command) {
    case Command::Sessions:
        return REQ_SESSIONS;
    case Command::Messages:
        return REQ_MESSAGES;
    case Command::Audit:
        return REQ_AUDIT;
    case Command::Message:
    case Command::Script:
    case Command::Logoff:
    case Command::Disconnect:
    case Command::Policy:
    case Command::Extend:
    case Command::Schedule:
        break;
    }
    return REQ_SEND;
}

// The service tells requests apart by their kind alone, and the opening by
// REQ_HELLO: every request needs a kind of its own, every reply too.
namespace kinds_detail {
    constexpr quint8 kRequests[] = { REQ_HELLO, REQ_SESSIONS, REQ_SEND, REQ_POLICY, REQ_MESSAGES, REQ_AUDIT };
    constexpr quint8 kReplies[] = { MSG_HELLO, REPLY_SENT, REPLY_SESSIONS, REPLY_POLICY, REPLY_SCHEDULE,
        REPLY_CONFIRMED, REPLY_MESSAGES, REPLY_AUDIT, REPLY_ERROR };

    template <std::size_t N> constexpr bool allDistinct(const quint8 (&kinds)[N])
    {
        for (std::size_t i = 0; i < N; ++i) {
            for (std::size_t j = i + 1; j < N; ++j) {
                if (kinds[i] == kinds[j])
                    return false;
            }
        }
        return true;
    }
} // namespace kinds_detail
static_assert(kinds_detail::allDistinct(kinds_detail::kRequests), "control requests need kinds of their own");
static_assert(kinds_detail::allDistinct(kinds_detail::kReplies), "control replies need kinds of their own");

} // namespace agent::control
