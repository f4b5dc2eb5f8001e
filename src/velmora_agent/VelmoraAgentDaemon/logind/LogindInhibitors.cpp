/*
 * Supplies listeners with logind's current list of inhibitors. A change signal from logind's
 * manager that names one of the two inhibited properties starts a fresh asynchronous read, and a
 * successful answer is emitted whole through listed. One read runs at a time; requests made
 * meanwhile collapse into a single follow-up.
 */
#include "logind/LogindInhibitors.h"

#include "log/Logger.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <utility>

namespace agent::linux_platform {

namespace {

    constexpr int kCallTimeoutMs = 3000;

} // namespace

LogindInhibitors::LogindInhibitors(QObject* parent)
    : QObject(parent)
{ }

void LogindInhibitors::start()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;
    bus.connect(login1::Service, login1::ManagerPath, login1::PropertiesInterface, login1::PropertiesChanged,
        { login1::ManagerInterface }, QString(), this, SLOT(onManagerChanged(QDBusMessage)));
    refresh();
}

void LogindInhibitors::onManagerChanged(const QDBusMessage& message)
{
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 3)
        return;
    // Argument 1 maps changed properties to their values, argument 2 names those that changed
    // without one. Either counts, since the list is read afresh anyway.
    const QVariantMap changed = qdbus_cast<QVariantMap>(arguments.at(1));
    const QStringList invalidated = arguments.at(2).toStringList();
    const auto names = [&](const QString& property) {
        return changed.contains(property) || invalidated.contains(property);
    };
    if (names(login1::BlockInhibited) || names(login1::DelayInhibited))
        refresh();
}

void LogindInhibitors::refresh()
{
    if (m_reading) {
        // The answer under way may predate this request, so one more read has to follow it. Three
        // requests during one read still cause one follow-up.
        m_again = true;
        return;
    }
    m_reading = true;
    const QDBusMessage call = QDBusMessage::createMethodCall(
        login1::Service, login1::ManagerPath, login1::ManagerInterface, login1::ListInhibitors);
    auto* watcher
        = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        // Cleared before listed is emitted, so a slot that calls refresh() starts a read at once.
        m_reading = false;
        const QDBusMessage reply = w->reply();
        if (reply.type() == QDBusMessage::ReplyMessage) {
            Q_EMIT listed(login1::inhibitorList(reply));
        } else {
            // A logind without inhibitors (or a double without them): the
            // idle limits work as they did.
            logger.debug(QStringLiteral("logind's inhibitors not read: {}"), login1::errorText(reply));
        }
        if (std::exchange(m_again, false))
            refresh();
    });
}

} // namespace agent::linux_platform
