#include "linux/login1/InhibitorWatch.h"

#include "log/Logger.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <utility>

namespace agent::login1 {

namespace {

    constexpr int kCallTimeoutMs = 3000;

} // namespace

InhibitorWatch::InhibitorWatch(QObject* parent)
    : QObject(parent)
{ }

void InhibitorWatch::start()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;
    bus.connect(Service, ManagerPath, PropertiesInterface, PropertiesChanged, { ManagerInterface }, QString(),
        this, SLOT(onManagerChanged(QDBusMessage)));
    refresh();
}

void InhibitorWatch::onManagerChanged(const QDBusMessage& message)
{
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 3)
        return;
    const QVariantMap changed = qdbus_cast<QVariantMap>(arguments.at(1));
    const QStringList invalidated = arguments.at(2).toStringList();
    const auto names = [&](const QString& property) {
        return changed.contains(property) || invalidated.contains(property);
    };
    if (names(BlockInhibited) || names(DelayInhibited))
        refresh();
}

void InhibitorWatch::refresh()
{
    if (m_reading) {
        m_again = true;
        return;
    }
    m_reading = true;
    const QDBusMessage call
        = QDBusMessage::createMethodCall(Service, ManagerPath, ManagerInterface, ListInhibitors);
    auto* watcher
        = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        m_reading = false;
        const QDBusMessage reply = w->reply();
        if (reply.type() == QDBusMessage::ReplyMessage) {
            Q_EMIT listed(inhibitorList(reply));
        } else {
            // A logind without inhibitors (or a double without them): the
            // idle limits work as they did.
            logger.debug(QStringLiteral("logind's inhibitors not read: {}"), errorText(reply));
        }
        if (std::exchange(m_again, false))
            refresh();
    });
}

} // namespace agent::login1
