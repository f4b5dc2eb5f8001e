/*
 * Watches logind over D-Bus for the machine's scheduled shutdown and turns what it reads into a
 * planned logoff in PlannedLogoffs. Poll replies and PropertiesChanged signals are both decoded by
 * scheduledOf() and end in follow(), which either drops the plan or fetches the wall message and
 * then sets the plan. Replies come back later through the event loop, so m_changes numbers each
 * value followed, and a reply whose number has since moved on is ignored.
 */
#include "schedule/ScheduledShutdown.h"

#include "linux/login1/Login1.h"
#include "log/Logger.h"
#include "schedule/PlannedLogoffs.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

namespace agent::linux_platform {

namespace {

    const QString kScheduledShutdown = QStringLiteral("ScheduledShutdown");
    const QString kWallMessage = QStringLiteral("WallMessage");
    constexpr int kCallTimeoutMs = 5000;

    // A Get reply carries its value inside a QDBusVariant, while the entries of a
    // changed-properties map arrive without that wrapper; both forms pass through here.
    QVariant unwrapped(const QVariant& value)
    {
        return value.userType() == qMetaTypeId<QDBusVariant>() ? value.value<QDBusVariant>().variant()
                                                               : value;
    }

    QDBusMessage getProperty(const QString& name)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(
            login1::Service, login1::ManagerPath, login1::PropertiesInterface, login1::Get);
        call << login1::ManagerInterface << name;
        return call;
    }

    template <typename Done> void callAsync(QObject* owner, const QDBusMessage& call, Done done)
    {
        // The owner is both parent and context: once it is destroyed the callback no longer runs,
        // so done may capture it.
        auto* watcher = new QDBusPendingCallWatcher(
            QDBusConnection::systemBus().asyncCall(call, kCallTimeoutMs), owner);
        QObject::connect(
            watcher, &QDBusPendingCallWatcher::finished, owner, [done](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusMessage reply = w->reply();
                // An error, a timeout or an empty reply becomes an invalid QVariant: scheduledOf()
                // yields nothing for it, and a wall message reads as empty text, so the logoff is
                // still planned.
                done(reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                        ? unwrapped(reply.arguments().first())
                        : QVariant());
            });
    }

} // namespace

ScheduledShutdown::ScheduledShutdown(
    PlannedLogoffs& planned, const QList<qint64>& stages, int pollMs, QObject* parent)
    : QObject(parent)
    , m_planned(planned)
    , m_stages(stages)
{
    // An interval of 0 would fire on every pass of the event loop.
    m_poll.setInterval(std::max(100, pollMs));
    connect(&m_poll, &QTimer::timeout, this, &ScheduledShutdown::read);
}

std::optional<ScheduledShutdown::Scheduled> ScheduledShutdown::scheduledOf(const QVariant& value)
{
    const QVariant v = unwrapped(value);
    if (!v.canConvert<QDBusArgument>())
        return std::nullopt;
    // Const matters: on a non-const QDBusArgument, beginStructure() is the overload that writes.
    const QDBusArgument argument = v.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("(st)"))
        return std::nullopt;
    Scheduled scheduled;
    quint64 usec = 0;
    argument.beginStructure();
    argument >> scheduled.kind >> usec;
    argument.endStructure();
    scheduled.usec = qint64(usec);
    return scheduled;
}

void ScheduledShutdown::start()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return; // the session watch says so once
    // Subscribed before the first read, so a change between the two is not missed.
    bus.connect(login1::Service, login1::ManagerPath, login1::PropertiesInterface, login1::PropertiesChanged,
        { login1::ManagerInterface }, QString(), this, SLOT(onManagerChanged(QDBusMessage)));
    // The timer first fires after a whole interval.
    read();
    m_poll.start();
}

void ScheduledShutdown::read()
{
    const quint64 asked = m_changes;
    callAsync(this, getProperty(kScheduledShutdown), [this, asked](const QVariant& value) {
        if (asked != m_changes)
            return; // a change came meanwhile, with its value
        const std::optional<Scheduled> scheduled = scheduledOf(value);
        // m_followed starts unset, so the first valid answer is followed even when it says none,
        // which clears a plan kept from an earlier run.
        if (scheduled
            && !(m_followed && m_followed->kind == scheduled->kind && m_followed->usec == scheduled->usec))
            follow(*scheduled);
    });
}

void ScheduledShutdown::onManagerChanged(const QDBusMessage& message)
{
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 3)
        return;
    // The map arrives still marshalled as a QDBusArgument, hence the cast.
    const QVariantMap changed = qdbus_cast<QVariantMap>(arguments.at(1));
    if (changed.contains(kScheduledShutdown)) {
        if (const std::optional<Scheduled> scheduled = scheduledOf(changed.value(kScheduledShutdown)))
            follow(*scheduled);
    } else if (arguments.at(2).toStringList().contains(kScheduledShutdown)) {
        read(); // changed without its value
    }
}

void ScheduledShutdown::follow(const Scheduled& scheduled)
{
    const quint64 change = ++m_changes;
    // Set before the wall message arrives, so polls reading the same value meanwhile do not raise
    // m_changes and void that pending reply.
    m_followed = scheduled;
    // Microseconds to milliseconds: 1500999 becomes 1500.
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(scheduled.usec / 1000, Qt::UTC);
    const bool dryRun = scheduled.kind.startsWith(QLatin1String("dry-"));
    if (dryRun && scheduled.usec > 0)
        logger.info(QStringLiteral("The machine's {} at {} is a dry run: no logoff is planned"),
            untrusted(scheduled.kind), at.toLocalTime().toString(Qt::ISODate));
    // None now (or nothing that shuts down): a plan kept from before
    // (cancelled while the service was down, too) goes.
    if (scheduled.kind.isEmpty() || scheduled.usec <= 0 || dryRun) {
        m_planned.shutdownCancelled();
        return;
    }
    callAsync(this, getProperty(kWallMessage), [this, scheduled, at, change](const QVariant& wall) {
        // `shutdown -c` (or another time) while the wall message was read:
        // what logind says now stands, never this one planned anew.
        if (change != m_changes)
            return;
        m_planned.followShutdown(scheduled.kind, at, wall.toString(), m_stages);
    });
}

} // namespace agent::linux_platform
