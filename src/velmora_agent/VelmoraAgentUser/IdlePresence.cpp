/*
 * Merges three sources of idle inhibitors into one hold on the idle time. Lists from logind and
 * replies from the session bus each write their own slot in m_sources and then call update(),
 * which passes the combined state to m_hold. idleSeconds() turns a reading of the input's idle
 * time into the one to judge by, and records when input last came, which update() hands on at the
 * next change.
 */
#include "IdlePresence.h"

#include "log/Format.h"
#include "log/Logger.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <unistd.h>

namespace {

// A desktop service slower than this is not waited for; its last answer stands.
constexpr int kAskTimeoutMs = 2000;
// GNOME's inhibit flag for idleness (org.gnome.SessionManager.Inhibit).
constexpr uint kGnomeInhibitIdle = 8;
// How the state report names each source (IdlePresence's order).
const QString kSourceNames[]
    = { QStringLiteral("logind"), QStringLiteral("screensaver"), QStringLiteral("session-manager") };

} // namespace

IdlePresence::IdlePresence(qint64 boundSeconds, QObject* parent)
    : QObject(parent)
    , m_hold(agent::Clock::instance(), boundSeconds)
    , m_inputIdleSinceMs(agent::Clock::instance().monotonicMSecs())
{
    connect(&m_logind, &agent::login1::InhibitorWatch::listed, this, &IdlePresence::logindListed);
}

void IdlePresence::start()
{
    if (m_hold.boundSeconds() > 0)
        m_logind.start();
}

void IdlePresence::logindListed(const QList<agent::login1::Inhibitor>& inhibitors)
{
    Source& source = m_sources[Logind];
    // Each list replaces the previous answer: clearing first means an inhibitor no longer in it
    // stops counting. One match is enough, as only one holder is reported.
    source.held = false;
    for (const agent::login1::Inhibitor& inhibitor : inhibitors) {
        if (inhibitor.uid == ::getuid() && inhibitor.inhibitsIdle()) {
            source = { true, false, inhibitor.who, inhibitor.why };
            break;
        }
    }
    update();
}

void IdlePresence::poll()
{
    if (m_hold.boundSeconds() <= 0)
        return;
    ask(ScreenSaver,
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
            QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver"),
            QStringLiteral("HasInhibit")));
    QDBusMessage gnome = QDBusMessage::createMethodCall(QStringLiteral("org.gnome.SessionManager"),
        QStringLiteral("/org/gnome/SessionManager"), QStringLiteral("org.gnome.SessionManager"),
        QStringLiteral("IsInhibited"));
    gnome << kGnomeInhibitIdle;
    ask(GnomeSession, gnome);
}

void IdlePresence::ask(SourceIndex index, const QDBusMessage& call)
{
    Source& source = m_sources[index];
    // A poll that comes while a call is open is skipped for this source, so calls cannot pile up
    // behind a slow service.
    if (source.asking)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    // Set only once a call is certain to go out: the finished handler is what clears it, so
    // setting it before the bus check would block this source for good.
    source.asking = true;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kAskTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, index](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        Source& source = m_sources[index];
        source.asking = false;
        const QDBusMessage reply = w->reply();
        // A timeout comes back as this error and, like other errors, ends with held = false below;
        // the previous answer stands only while the call is open.
        if (reply.type() == QDBusMessage::ErrorMessage
            && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply"))
            agent::logger.debug(
                QStringLiteral("No answer from {} within {} ms: nothing holds off the idle end"),
                index == ScreenSaver ? QStringLiteral("the screen saver")
                                     : QStringLiteral("the session manager"),
                kAskTimeoutMs);
        // No such service or method: this desktop has none, nothing holds.
        source.held = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
            && reply.arguments().first().toBool();
        source.who = index == ScreenSaver ? QStringLiteral("the screen saver's inhibit")
                                          : QStringLiteral("the session manager's idle inhibit");
        source.why.clear();
        update();
    });
}

void IdlePresence::update()
{
    const Source* holder = nullptr;
    m_holder.reset();
    // The lowest index wins: if logind and the screen saver both hold, logind is reported.
    // kSourceNames must therefore keep the order of SourceIndex.
    for (int index = 0; index < SourceCount; ++index) {
        if (m_sources[index].held) {
            holder = &m_sources[index];
            m_holder = agent::StateReport::Hold { kSourceNames[index], holder->who, holder->why };
            break;
        }
    }
    // Read before setHeld() changes it, so that only the start and the end of a hold are logged,
    // not every answer.
    const bool wasHeld = m_hold.held();
    m_hold.setHeld(holder != nullptr, m_inputIdleSinceMs);
    if (holder && !wasHeld) {
        // Kept for the later log lines: at the release, holder is already null.
        m_who = holder->who;
        // Who and why are another program's words: escaped and cut.
        agent::logger.info(QStringLiteral("Idle inhibitor of {} holds off the idle end, at most {} s: {}"),
            agent::untrusted(holder->who), m_hold.boundSeconds(), agent::untrusted(holder->why));
    } else if (!holder && wasHeld) {
        agent::logger.info(QStringLiteral("Idle inhibitor of {} released: the idle time counts from now"),
            agent::untrusted(m_who));
    }
}

std::optional<agent::StateReport::Hold> IdlePresence::holder() const
{
    return m_holder;
}

double IdlePresence::idleSeconds(double inputIdleSeconds)
{
    const qint64 now = agent::Clock::instance().monotonicMSecs();
    // Turns a duration into a point in time: at 600000 ms with 90 s idle, the last input was at
    // 510000 ms.
    m_inputIdleSinceMs = now - qint64(inputIdleSeconds * 1000);
    const bool holding = m_hold.holding(m_inputIdleSinceMs);
    // True only on the step from holding to not holding while an inhibitor is still there, so the
    // bound ran out; a release is logged by update() instead.
    if (m_holding && !holding && m_hold.held())
        agent::logger.info(QStringLiteral("Idle inhibitor of {} has held off the idle end as long as it may "
                                          "({} s): the idle limit runs again"),
            agent::untrusted(m_who), m_hold.boundSeconds());
    m_holding = holding;
    return m_hold.idleSeconds(inputIdleSeconds);
}
