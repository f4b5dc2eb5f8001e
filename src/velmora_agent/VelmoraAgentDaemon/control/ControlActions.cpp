#include "control/ControlActions.h"

#include "ipc/control/ControlAudit.h"
#include "ipc/control/ControlProtocol.h"
#include "ipc/control/MessageReports.h"
#include "utils/Errors.h"

namespace agent::linux_platform::control_actions {

namespace {

    Question forSend(const control::Request& request)
    {
        using control::Command;
        Question question;
        question.targetUser = request.user;
        question.targetGroup = request.group;
        switch (request.command) {
        case Command::Message:
            question.action = kMessage;
            question.level = request.level;
            break;
        case Command::Script:
            question.action = kScript;
            break;
        case Command::Logoff:
            // A planned logoff is a plan first: the schedule's to grant.
            question.action = request.isPlanned() ? kSchedule : kLogoff;
            break;
        case Command::Disconnect:
            // It ends the session's agent, and with it the limits and the
            // messages: as strong as a logoff for whoever grants it.
            question.action = kLogoff;
            break;
        case Command::Policy:
            question.action = kPolicy;
            break;
        case Command::Extend:
            question.action = kExtend;
            question.seconds = request.seconds;
            break;
        case Command::Schedule:
            question.action = request.cancel.isEmpty() ? kView : kSchedule;
            question.cancel = request.cancel;
            break;
        case Command::Sessions: // requests of their own, refused by decode()
        case Command::Messages:
        case Command::Audit:
            break;
        }
        return question;
    }

} // namespace

std::optional<Question> questionFor(quint8 kind, const QByteArray& payload)
{
    try {
        switch (kind) {
        case control::REQ_SESSIONS:
        case control::REQ_MESSAGES:
            return Question { kView, {}, {}, {}, -1, {} };
        case control::REQ_POLICY:
            return Question { kView, control::PolicyQuery::decode(payload).user, {}, {}, -1, {} };
        case control::REQ_AUDIT:
            return Question { kAudit, control::AuditQuery::decode(payload).user, {}, {}, -1, {} };
        case control::REQ_SEND: {
            Question question = forSend(control::Request::decode(payload));
            if (question.action.isEmpty())
                return std::nullopt;
            return question;
        }
        default:
            return std::nullopt;
        }
    } catch (const AgentError&) {
        return std::nullopt;
    }
}

QMap<QString, QString> detailsOf(const Question& question, const QString& targetUser,
    const QStringList& targetGroups, const QString& group)
{
    QMap<QString, QString> details { { QStringLiteral("target_user"), targetUser },
        { QStringLiteral("target_group"), targetGroups.join(QLatin1Char(',')) } };
    if (question.seconds >= 0)
        details.insert(QStringLiteral("seconds"), QString::number(question.seconds));
    if (!question.level.isEmpty())
        details.insert(QStringLiteral("level"), question.level);
    if (!group.isEmpty())
        details.insert(QStringLiteral("group"), group);
    return details;
}

} // namespace agent::linux_platform::control_actions
