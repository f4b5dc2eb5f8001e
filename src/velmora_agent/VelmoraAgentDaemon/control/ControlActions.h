#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace agent::linux_platform {

// Which polkit action a control request needs, and the facts a rule may
// weigh (docs/admin-guide.md, "Delegation with polkit"): read from the
// request alone, so that the same request always asks the same question.
namespace control_actions {

    // The shipped actions (data/polkit/org.velmora.agent.policy).
    inline const QString kView = QStringLiteral("org.velmora.agent.view");
    inline const QString kMessage = QStringLiteral("org.velmora.agent.message");
    inline const QString kScript = QStringLiteral("org.velmora.agent.script");
    inline const QString kLogoff = QStringLiteral("org.velmora.agent.logoff");
    inline const QString kExtend = QStringLiteral("org.velmora.agent.extend");
    inline const QString kPolicy = QStringLiteral("org.velmora.agent.policy");
    inline const QString kSchedule = QStringLiteral("org.velmora.agent.schedule");
    inline const QString kAudit = QStringLiteral("org.velmora.agent.audit");

    struct Question
    {
        QString action;
        QString targetUser; // empty: every user's sessions (or everyone's policy)
        QString targetGroup; // a group's members in place of targetUser (--group)
        QString level; // a message's
        qint64 seconds = -1; // an extension's; -1 when the request has none
        QString cancel; // the plan a schedule request cancels: its user is the target
    };

    // Nothing when the request cannot be read (or is of no known kind): no
    // action covers it, so no one but root and the group may send it.
    std::optional<Question> questionFor(quint8 kind, const QByteArray& payload);

    // What polkit is told besides the action: target_user (empty: everyone,
    // or a group's members), target_group (that user's groups,
    // comma-separated), seconds, level, and for a group's members (--group)
    // group, its name. A group request has no target user, so target_group
    // stays empty: a rule written for one member at a time (target_group
    // holds "students") does not grant a whole group; one that should checks
    // group.
    QMap<QString, QString> detailsOf(const Question& question, const QString& targetUser,
        const QStringList& targetGroups, const QString& group = {});

} // namespace control_actions

} // namespace agent::linux_platform
