#include "DesktopNotifier.h"

#include "Globals.h"
#include "NoticeTexts.h"
#include "config/Config.h"
#include "log/Logger.h"
#include "utils/Clock.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <algorithm>
#include <cmath>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// A server that does not answer in this time counts as absent (the balloon is shown).
constexpr int kCallTimeoutMs = 3000;
constexpr uchar kUrgencyCritical = 2;
const QString kExtendAction = QStringLiteral("extend");

} // namespace

// One literal per phrase, unbroken, so that the catalogue check finds it.
// clang-format off
void DesktopNotifier::warnIdle(double remainingSeconds)
{
    warn(Idle, remainingSeconds, translate("notify", "Your session will end soon"),
        translate("notify", "You have been inactive for too long. Your session will end at %1 (%2) unless you resume working. Save your work."));
}

void DesktopNotifier::warnSession(double remainingSeconds)
{
    warn(Session, remainingSeconds, translate("notify", "Session time almost over"),
        translate("notify", "Your session reaches its maximum length and will end at %1 (%2). Save your work now."));
}

void DesktopNotifier::warnLocked(double remainingSeconds)
{
    warn(Locked, remainingSeconds, translate("notify", "Locked session will end"),
        translate("notify", "This session has been locked for a long time and will end at %1 (%2) unless it is unlocked. Unsaved work will be lost."));
}
// clang-format on

void DesktopNotifier::warn(Kind kind, double remainingSeconds, const QString& summary, const QString& body)
{
    if (!agent::config().SESSION_NOTIFY)
        return;
    // When the session ends if nothing changes: the wall-clock time and the
    // time from now (minutes, and seconds too under two minutes, so that
    // both agree with the clock).
    const double remaining = std::max(remainingSeconds, 0.0);
    const QDateTime end = agent::Clock::instance().currentDateTime().addMSecs(qint64(remaining * 1000));
    show(kind, summary, body.arg(end.toString(QStringLiteral("HH:mm")), notice_texts::timeLeft(remaining)));
}

void DesktopNotifier::offerExtension(qint64 seconds, qint64 left)
{
    m_extendSeconds = left > 0 ? std::max<qint64>(0, seconds) : 0;
}

QString DesktopNotifier::extensionLabel(qint64 seconds)
{
    return translate("notify", "%n more minute(s)", int(std::max<qint64>(1, (seconds + 59) / 60)));
}

QStringList DesktopNotifier::actionsFor(Kind kind) const
{
    if (kind != Session || m_extendSeconds <= 0)
        return {};
    return { kExtendAction, extensionLabel(m_extendSeconds) };
}

void DesktopNotifier::notice(const QString& summary, const QString& body)
{
    // Like the warnings: with SESSION_NOTIFY off nothing appears.
    if (!agent::config().SESSION_NOTIFY)
        return;
    show(Notice, summary, body);
}

void DesktopNotifier::listen()
{
    if (m_listening || !m_bus->isConnected())
        return;
    m_listening = m_bus->connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
        SLOT(onActionInvoked(quint32, QString)));
    m_bus->connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
        SLOT(onClosed(quint32, quint32)));
}

void DesktopNotifier::onActionInvoked(quint32 id, const QString& action)
{
    // Only the action of our own session warning: the bus carries every
    // application's notifications.
    if (action == kExtendAction && id != 0 && id == m_shown[Session].id)
        emit extensionRequested();
}

void DesktopNotifier::sessionEndMoved(double remainingSeconds)
{
    const Shown& shown = m_shown[Session];
    if (shown.id == 0 && !shown.pending)
        return;
    warnSession(remainingSeconds);
}

void DesktopNotifier::onClosed(quint32 id, quint32 /*reason*/)
{
    for (Shown& shown : m_shown) {
        if (id != 0 && shown.id == id && !shown.pending)
            shown.id = 0;
    }
}

void DesktopNotifier::userActive()
{
    withdraw(Idle);
}

DesktopNotifier::DesktopNotifier(Fallback fallback, QObject* parent)
    : QObject(parent)
    , m_fallback(std::move(fallback))
{ }

void DesktopNotifier::show(Kind kind, const QString& summary, const QString& body)
{
    // The bus is looked up at the first warning, not at start-up: with
    // SESSION_NOTIFY off the agent never touches it here.
    if (!m_bus)
        m_bus = QDBusConnection::sessionBus();
    listen();
    if (!m_bus->isConnected()) {
        agent::logger.debug(
            QStringLiteral("No session bus for notifications: {}"), m_bus->lastError().message());
        m_fallback(summary, body);
        return;
    }
    Shown& shown = m_shown[kind];
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    call << agent::config().APPLICATION_TITLE << shown.id << QString() << summary << body << actionsFor(kind)
         << QVariantMap { { QStringLiteral("urgency"), QVariant::fromValue(kUrgencyCritical) } } << qint32(0);
    shown.pending = true;
    shown.withdrawn = false;
    auto* watcher = new QDBusPendingCallWatcher(m_bus->asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, kind, summary, body](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            Shown& s = m_shown[kind];
            s.pending = false;
            const QDBusPendingReply<quint32> reply = *w;
            if (reply.isError()) {
                agent::logger.debug(
                    QStringLiteral("Desktop notification not shown: {}"), reply.error().message());
                s.id = 0;
                if (!s.withdrawn)
                    m_fallback(summary, body);
                return;
            }
            s.id = reply.value();
            if (s.withdrawn)
                withdraw(kind);
        });
}

void DesktopNotifier::withdraw(Kind kind)
{
    Shown& shown = m_shown[kind];
    if (shown.pending) {
        shown.withdrawn = true;
        return;
    }
    if (shown.id != 0)
        close(shown.id);
    shown.id = 0;
    shown.withdrawn = false;
}

void DesktopNotifier::close(quint32 id)
{
    QDBusMessage call
        = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
    call << id;
    // Nothing to do with the answer: a notification the user already closed is gone either way.
    m_bus->asyncCall(call, kCallTimeoutMs);
}
