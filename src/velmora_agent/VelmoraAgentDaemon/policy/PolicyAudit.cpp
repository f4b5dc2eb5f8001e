/*
 * Turns policy changes into JSON records that name whose policy moved, which key, and the old and
 * new value. One path takes the effective numbers before and after a single change, where 0 stands
 * for no limit; the other compares two whole sets of sections, where a key can also be unset and
 * shows as null. Both build their records through the same helper and return them in a list,
 * keeping no state.
 */
#include "policy/PolicyAudit.h"

#include <QSet>

namespace agent::linux_platform::policy_audit {

namespace {

    const QString kIdle = QStringLiteral("idle");
    const QString kMaxSession = QStringLiteral("max_session");
    const QString kLock = QStringLiteral("lock");
    const QString kMaxLocked = QStringLiteral("max_locked");

    // Unset and 0 stay apart: an unset limit gives null, a limit of 0 gives the number 0.
    QJsonValue secondsOrNull(const std::optional<int>& seconds)
    {
        return seconds ? QJsonValue(*seconds) : QJsonValue();
    }

    // The scope comes in by value, so the caller can use the same one for several keys.
    QJsonObject record(QJsonObject scope, const QString& key, const QJsonValue& old, const QJsonValue& next)
    {
        scope.insert(QStringLiteral("key"), key);
        scope.insert(QStringLiteral("old"), old);
        scope.insert(QStringLiteral("new"), next);
        return scope;
    }

    // Optionals are compared, so going from unset to 0 counts as a difference.
    void compare(QList<QJsonObject>& out, const QJsonObject& scope, const PolicyLimits& before,
        const PolicyLimits& after)
    {
        if (before.idle != after.idle)
            out.append(record(scope, kIdle, secondsOrNull(before.idle), secondsOrNull(after.idle)));
        if (before.maxSession != after.maxSession)
            out.append(record(
                scope, kMaxSession, secondsOrNull(before.maxSession), secondsOrNull(after.maxSession)));
        if (before.lock != after.lock)
            out.append(record(scope, kLock, secondsOrNull(before.lock), secondsOrNull(after.lock)));
        if (before.maxLocked != after.maxLocked)
            out.append(
                record(scope, kMaxLocked, secondsOrNull(before.maxLocked), secondsOrNull(after.maxLocked)));
    }

    void compareSections(QList<QJsonObject>& out, const QString& kind,
        const QMap<QString, PolicyLimits>& before, const QMap<QString, PolicyLimits>& after)
    {
        QStringList names = before.keys() + after.keys();
        names.removeDuplicates();
        names.sort();
        // A name missing on one side reads as limits with nothing set. If ann's section with idle
        // 600 is removed, the record has old 600 and new null.
        for (const QString& name : names)
            compare(out, { { kind, name } }, before.value(name), after.value(name));
    }

} // namespace

QJsonObject scopeOf(const QString& user)
{
    if (user.isEmpty())
        return { { QStringLiteral("everyone"), true } };
    return { { QStringLiteral("user"), user } };
}

// The keys flagged by idle and maxSession are recorded even when their value stayed the same; the
// lock keys have no flag and need a real difference.
QList<QJsonObject> changed(const QString& user, const PolicyStore::Policy& before,
    const PolicyStore::Policy& after, bool idle, bool maxSession)
{
    QList<QJsonObject> out;
    if (idle)
        out.append(record(scopeOf(user), kIdle, before.idle, after.idle));
    if (maxSession)
        out.append(record(scopeOf(user), kMaxSession, before.maxSession, after.maxSession));
    // The lock step's keys whenever their effective value moved.
    if (before.lock != after.lock)
        out.append(record(scopeOf(user), kLock, before.lock, after.lock));
    if (before.maxLocked != after.maxLocked)
        out.append(record(scopeOf(user), kMaxLocked, before.maxLocked, after.maxLocked));
    return out;
}

QList<QJsonObject> differences(const PolicySections& before, const PolicySections& after)
{
    QList<QJsonObject> out;
    compare(out, scopeOf(QString()), before.everyone, after.everyone);
    compareSections(out, QStringLiteral("user"), before.users, after.users);
    compareSections(out, QStringLiteral("group"), before.groups, after.groups);
    return out;
}

} // namespace agent::linux_platform::policy_audit
