#include "CountdownWindow.h"

#include "DesktopNotifier.h"
#include "Globals.h"
#include "config/Config.h"
#include "utils/Clock.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace {

constexpr int kTickMs = 1000;

qint64 nowMs()
{
    return agent::Clock::instance().monotonicMSecs();
}

} // namespace

CountdownWindow::CountdownWindow(IdleProbe idleProbe, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
    , m_idleProbe(std::move(idleProbe))
{
    setObjectName(QStringLiteral("countdownWindow"));
    setWindowTitle(agent::config().APPLICATION_TITLE);
    // Shown while the user types elsewhere: it must not take the keyboard,
    // and no key meant for another window may press its button.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);

    auto* layout = new QVBoxLayout(this);
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("countdownText"));
    m_text->setWordWrap(true);
    m_text->setMinimumWidth(320);
    QFont font = m_text->font();
    font.setPointSizeF(font.pointSizeF() * 1.2);
    m_text->setFont(font);
    layout->addWidget(m_text);
    m_extend = new QPushButton(this);
    m_extend->setObjectName(QStringLiteral("countdownExtend"));
    m_extend->setAutoDefault(false);
    m_extend->setFocusPolicy(Qt::NoFocus);
    m_extend->hide();
    layout->addWidget(m_extend);
    connect(m_extend, &QPushButton::clicked, this, [this] {
        // One request per click: the answer brings the new offer.
        m_extend->setEnabled(false);
        emit extensionRequested();
    });

    m_timer.setInterval(kTickMs);
    connect(&m_timer, &QTimer::timeout, this, &CountdownWindow::tick);
}

CountdownWindow::~CountdownWindow() = default;

void CountdownWindow::countDown(SessionPolicy::End limit, double remainingSeconds)
{
    const bool idleStarts = limit == SessionPolicy::End::Idle && !m_endMs[int(limit)];
    m_endMs[int(limit)] = nowMs() + qint64(std::max(0.0, remainingSeconds) * 1000);
    if (idleStarts && m_idleProbe)
        m_lastIdle = m_idleProbe();
    refresh();
}

void CountdownWindow::withdraw(SessionPolicy::End limit)
{
    m_endMs[int(limit)].reset();
    if (limit == SessionPolicy::End::Idle)
        m_lastIdle.reset();
    refresh();
}

void CountdownWindow::offerExtension(qint64 seconds, qint64 left)
{
    m_extendSeconds = left > 0 ? std::max<qint64>(0, seconds) : 0;
    m_extend->setEnabled(true);
    refresh();
}

int CountdownWindow::secondsLeft() const
{
    std::optional<qint64> end;
    for (const auto& limitEnd : m_endMs) {
        if (limitEnd && (!end || *limitEnd < *end))
            end = limitEnd;
    }
    if (!end)
        return -1;
    return int(std::max<qint64>(0, (*end - nowMs() + 999) / 1000));
}

QString CountdownWindow::text() const
{
    return m_text->text();
}

void CountdownWindow::tick()
{
    // Any input since the last second ends the idle countdown at once; the
    // idle check re-arms its warning at its next tick as it always does.
    if (m_endMs[int(SessionPolicy::End::Idle)] && m_idleProbe) {
        const std::optional<double> idle = m_idleProbe();
        if (idle && m_lastIdle && *idle < *m_lastIdle) {
            withdraw(SessionPolicy::End::Idle);
            return;
        }
        if (idle)
            m_lastIdle = idle;
    }
    refresh();
}

// One literal per phrase, unbroken, so that the catalogue check finds it.
// clang-format off
void CountdownWindow::refresh()
{
    const int seconds = secondsLeft();
    if (seconds < 0 || !agent::config().SESSION_NOTIFY) {
        m_timer.stop();
        hide();
        return;
    }
    // At a tie the maximum's words: input would not keep the session then.
    const bool idleFirst = m_endMs[int(SessionPolicy::End::Idle)]
        && (!m_endMs[int(SessionPolicy::End::MaxSession)]
            || *m_endMs[int(SessionPolicy::End::Idle)] < *m_endMs[int(SessionPolicy::End::MaxSession)]);
    // The locked limit's words only where it comes strictly first.
    const auto& lockedEnd = m_endMs[int(SessionPolicy::End::Locked)];
    const bool lockedFirst = lockedEnd
        && (!m_endMs[int(SessionPolicy::End::Idle)] || *lockedEnd < *m_endMs[int(SessionPolicy::End::Idle)])
        && (!m_endMs[int(SessionPolicy::End::MaxSession)] || *lockedEnd < *m_endMs[int(SessionPolicy::End::MaxSession)]);
    const QString text = lockedFirst
        ? translate("countdown", "This session has been locked too long: it ends in %1 s. Unsaved work will be lost. Unlock it to stay.")
        : idleFirst
        ? translate("countdown", "You have been inactive: your session ends in %1 s. Unsaved work will be lost. Move the mouse or press a key to stay.")
        : translate("countdown", "Your session ends in %1 s. Unsaved work will be lost.");
    m_text->setText(text.arg(seconds));
    const bool offer = !idleFirst && !lockedFirst && m_extendSeconds > 0;
    m_extend->setVisible(offer);
    if (offer)
        m_extend->setText(DesktopNotifier::extensionLabel(m_extendSeconds));
    if (!m_timer.isActive())
        m_timer.start();
    if (!isVisible()) {
        adjustSize();
        // Not raised or activated: the window the user works in keeps the keyboard.
        show();
    }
}
// clang-format on
