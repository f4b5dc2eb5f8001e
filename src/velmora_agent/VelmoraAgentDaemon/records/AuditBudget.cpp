/*
 * Tallies records and bytes per uid in a window opened by its first record. admit() either adds to
 * the tally or counts a drop, and the drops stay in the window until takeEnded() hands them out
 * and erases it. nextEnd() gives the time that call is due.
 */
#include "records/AuditBudget.h"

namespace agent::linux_platform {

QString AuditBudget::Dropped::summary() const
{
    return QStringLiteral("uid %1: %2 records of kind %3 dropped in the last minute")
        .arg(uid)
        .arg(records)
        .arg(kind);
}

AuditBudget::AuditBudget(const Limits& limits)
    : m_limits(limits)
{ }

bool AuditBudget::admit(uint uid, const QString& kind, qint64 bytes, qint64 nowMs, int channel)
{
    auto it = m_windows.find(uid);
    // A window that ended with nothing dropped has nothing to tell: a new
    // one starts. One with drops waits for takeEnded(), which the caller
    // runs before.
    if (it != m_windows.end() && nowMs - it->start >= m_limits.windowMs && it->dropped.isEmpty())
        it = m_windows.erase(it);
    // erase() returns the entry after the erased one, which may be another uid's, so the key is
    // compared too.
    if (it == m_windows.end() || it.key() != uid)
        it = m_windows.insert(uid, Window { nowMs, 0, 0, {} });
    Window& window = *it;
    // A refused record uses up nothing: with 32000 of 32768 bytes taken, 1000 more are refused but
    // 700 still fit.
    if (window.records < m_limits.records && window.bytes + bytes <= m_limits.bytes) {
        ++window.records;
        window.bytes += bytes;
        return true;
    }
    Dropped& dropped = window.dropped[qMakePair(channel, kind)];
    dropped.uid = uid;
    dropped.kind = kind;
    dropped.channel = channel;
    ++dropped.records;
    dropped.bytes += bytes;
    return false;
}

QList<AuditBudget::Dropped> AuditBudget::takeEnded(qint64 nowMs, bool all)
{
    QList<Dropped> out;
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        if (!all && nowMs - it->start < m_limits.windowMs) {
            ++it;
            continue;
        }
        for (const Dropped& dropped : qAsConst(it->dropped))
            out.append(dropped);
        it = m_windows.erase(it);
    }
    return out;
}

std::optional<qint64> AuditBudget::nextEnd() const
{
    std::optional<qint64> first;
    for (const Window& window : m_windows) {
        // Windows without drops are skipped, as nothing in them waits to be told.
        if (!window.dropped.isEmpty() && (!first || window.start + m_limits.windowMs < *first))
            first = window.start + m_limits.windowMs;
    }
    return first;
}

} // namespace agent::linux_platform
