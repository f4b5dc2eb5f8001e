#include "log/RateLimiter.h"

#include "log/Logger.h"
#include "utils/Clock.h"

namespace agent {

RateLimiter::RateLimiter(int perSecond, int maxKeys)
    : m_perSecond(perSecond)
    , m_maxKeys(maxKeys)
{ }

bool RateLimiter::admit(const QString& key, int* suppressed)
{
    return admitAt(key, Clock::instance().monotonicMSecs(), suppressed);
}

bool RateLimiter::admitAt(const QString& key, std::int64_t nowMs, int* suppressed)
{
    if (suppressed)
        *suppressed = 0;
    auto it = m_windows.find(key);
    if (it == m_windows.end()) {
        if (m_windows.size() >= m_maxKeys)
            prune(nowMs);
        if (m_windows.size() >= m_maxKeys) {
            // Every key is busy this second: one key more or less changes
            // nothing for the log's growth, but the table must not grow.
            return false;
        }
        it = m_windows.insert(key, Window { nowMs, 0, 0 });
    }
    Window& w = it.value();
    if (nowMs - w.start >= 1000) {
        w.start = nowMs;
        w.lines = 0;
    }
    if (w.lines >= m_perSecond) {
        ++w.suppressed;
        return false;
    }
    ++w.lines;
    if (suppressed)
        *suppressed = w.suppressed;
    w.suppressed = 0;
    return true;
}

void RateLimiter::warn(const QString& key, const QString& text)
{
    int suppressed = 0;
    if (!admit(key, &suppressed))
        return;
    if (suppressed > 0)
        logger.warn(QStringLiteral("… %1 more lines for %2 suppressed").arg(suppressed).arg(key));
    logger.warn(text);
}

void RateLimiter::info(const QString& key, const QString& text)
{
    int suppressed = 0;
    if (!admit(key, &suppressed))
        return;
    if (suppressed > 0)
        logger.info(QStringLiteral("… %1 more lines for %2 suppressed").arg(suppressed).arg(key));
    logger.info(text);
}

void RateLimiter::prune(std::int64_t nowMs)
{
    // A key whose second is over and that owes no summary carries nothing.
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        if (nowMs - it->start >= 1000 && it->suppressed == 0)
            it = m_windows.erase(it);
        else
            ++it;
    }
}

} // namespace agent
