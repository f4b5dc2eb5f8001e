#include "SessionLock.h"

#include "SessionPolicy.h"
#include "linux/login1/Login1.h"
#include "log/Logger.h"
#include "utils/Clock.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <algorithm>
#include <functional>
#include <utility>

namespace {

constexpr int kCallTimeoutMs = 2000;
const QString kScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");

void callAsync(QObject* owner, const QDBusMessage& message, std::function<void(const QDBusMessage&)> done,
    QDBusConnection bus = QDBusConnection::systemBus())
{
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, kCallTimeoutMs), owner);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner,
        [done = std::move(done)](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            done(w->reply());
        });
}

} // namespace

SessionLock::SessionLock(QObject* parent)
    : QObject(parent)
{ }

void SessionLock::setStages(const QList<qint64>& secondsBeforeEnd)
{
    m_stages = secondsBeforeEnd;
    std::sort(m_stages.begin(), m_stages.end(), std::greater<qint64>());
    m_nextStage = 0;
}

void SessionLock::setPolicy(qint64 lockSeconds, qint64 maxLockedSeconds)
{
    m_lockSeconds = lockSeconds;
    m_maxLockedSeconds = maxLockedSeconds;
    if (active() && m_path.isEmpty())
        findSession();
    if (active())
        watchScreenSaver();
}

void SessionLock::watchScreenSaver()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (m_watchingScreenSaver || !bus.isConnected())
        return;
    m_watchingScreenSaver = true;
    // Followed first, then read: a change while the answer is on its way is not lost.
    bus.connect(kScreenSaver, kScreenSaverPath, kScreenSaver, QStringLiteral("ActiveChanged"), this,
        SLOT(onScreenSaverActiveChanged(bool)));
    const QDBusMessage get = QDBusMessage::createMethodCall(
        kScreenSaver, kScreenSaverPath, kScreenSaver, QStringLiteral("GetActive"));
    callAsync(
        this, get,
        [this](const QDBusMessage& answer) {
            // No screen saver on this desktop: logind's word alone.
            if (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty())
                onScreenSaverActiveChanged(answer.arguments().first().toBool());
        },
        bus);
}

void SessionLock::onScreenSaverActiveChanged(bool active)
{
    m_screenSaverActive = active;
    updateLocked();
}

void SessionLock::updateLocked()
{
    setLocked(m_lockedHint ? *m_lockedHint : m_screenSaverActive);
}

void SessionLock::findSession()
{
    if (m_looking || !QDBusConnection::systemBus().isConnected())
        return;
    m_looking = true;
    QDBusMessage lookup = QDBusMessage::createMethodCall(agent::login1::Service, agent::login1::ManagerPath,
        agent::login1::ManagerInterface, agent::login1::GetSessionByPID);
    lookup << uint(QCoreApplication::applicationPid());
    callAsync(this, lookup, [this](const QDBusMessage& reply) {
        m_looking = false;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            agent::logger.warn(
                QStringLiteral("No logind session to lock: {}"), agent::login1::errorText(reply));
            return;
        }
        m_path = reply.arguments().first().value<QDBusObjectPath>().path();
        QDBusConnection::systemBus().connect(agent::login1::Service, m_path,
            agent::login1::PropertiesInterface, agent::login1::PropertiesChanged, this,
            SLOT(onPropertiesChanged(QDBusMessage)));
        QDBusMessage get = QDBusMessage::createMethodCall(
            agent::login1::Service, m_path, agent::login1::PropertiesInterface, agent::login1::Get);
        get << agent::login1::SessionInterface << agent::login1::property::LockedHint;
        callAsync(this, get, [this](const QDBusMessage& answer) {
            if (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty()) {
                m_lockedHint = answer.arguments().first().value<QDBusVariant>().variant().toBool();
                updateLocked();
            }
        });
    });
}

void SessionLock::onPropertiesChanged(const QDBusMessage& message)
{
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 2 || arguments.at(0).toString() != agent::login1::SessionInterface)
        return;
    const QVariantMap changed = qdbus_cast<QVariantMap>(arguments.at(1));
    const auto it = changed.constFind(agent::login1::property::LockedHint);
    if (it == changed.constEnd())
        return;
    const QVariant value
        = it->userType() == qMetaTypeId<QDBusVariant>() ? it->value<QDBusVariant>().variant() : *it;
    m_lockedHint = value.toBool();
    updateLocked();
}

void SessionLock::setLocked(bool locked)
{
    if (locked == m_locked)
        return;
    m_locked = locked;
    m_lockedSinceMs = locked ? agent::Clock::instance().monotonicMSecs() : 0;
    // Each lock is warned about anew; unlocked, its count stops on screen
    // (the notifications stay: a locker may hide them until the unlock).
    m_nextStage = 0;
    if (!locked && std::exchange(m_counting, false))
        Q_EMIT lockedCountStopped();
    agent::logger.info(
        locked ? QStringLiteral("The session is locked") : QStringLiteral("The session is unlocked"));
}

void SessionLock::lockNow()
{
    if (m_path.isEmpty()) {
        findSession();
        return;
    }
    const QDBusMessage lock = QDBusMessage::createMethodCall(
        agent::login1::Service, m_path, agent::login1::SessionInterface, agent::login1::Lock);
    callAsync(this, lock, [](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage)
            agent::logger.warn(
                QStringLiteral("logind did not lock the session: {}"), agent::login1::errorText(reply));
    });
}

void SessionLock::check(double idleSeconds)
{
    if (m_lockSeconds > 0) {
        // The user came back: the next stretch of idleness is told and locked anew.
        if (idleSeconds < double(m_lockSeconds) - kNoticeSeconds) {
            m_told = false;
            m_asked = false;
        }
        if (!m_told && !m_locked && idleSeconds >= double(m_lockSeconds) - kNoticeSeconds
            && idleSeconds < double(m_lockSeconds)) {
            m_told = true;
            Q_EMIT lockComing(double(m_lockSeconds) - idleSeconds, m_maxLockedSeconds);
        }
        if (!m_asked && !m_locked && idleSeconds >= double(m_lockSeconds)) {
            m_asked = true;
            agent::logger.info(
                QStringLiteral("Locking the session: idle for {} s, the lock comes after {} s"),
                qint64(idleSeconds), m_lockSeconds);
            lockNow();
        }
    }
    if (m_maxLockedSeconds <= 0 && std::exchange(m_counting, false))
        Q_EMIT lockedCountStopped();
    if (m_maxLockedSeconds > 0 && m_locked && !m_ended) {
        const qint64 lockedMs = agent::Clock::instance().monotonicMSecs() - m_lockedSinceMs;
        const qint64 lockedFor = lockedMs / 1000;
        const double remaining = double(m_maxLockedSeconds) - double(lockedMs) / 1000.0;
        // The stages passed since the last check give one warning, the latest.
        bool passed = false;
        while (m_nextStage < m_stages.size() && remaining < double(m_stages.at(m_nextStage))) {
            ++m_nextStage;
            passed = true;
        }
        if (passed && remaining > 0)
            Q_EMIT lockedWarning(remaining);
        if (remaining <= SessionPolicy::kFinalSeconds && remaining > 0) {
            m_counting = true;
            Q_EMIT lockedFinalStretch(remaining);
        }
        if (lockedFor >= m_maxLockedSeconds) {
            m_ended = true;
            agent::logger.info(
                QStringLiteral("Session locked for {} s, past its locked limit of {} s: ending it "
                               "(locked)"),
                lockedFor, m_maxLockedSeconds);
            Q_EMIT endRequested();
        }
    }
}
