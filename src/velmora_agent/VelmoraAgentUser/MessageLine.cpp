#include "MessageLine.h"

#include <algorithm>

namespace {

// The entry with this message's id in the list (a message the service sends
// again, as at a new connection, is the same message).
QList<MessageLine::Entry>::iterator findSame(QList<MessageLine::Entry>& list, const MessageLine::Entry& entry)
{
    if (entry.id.isEmpty())
        return list.end();
    return std::find_if(
        list.begin(), list.end(), [&](const MessageLine::Entry& e) { return e.id == entry.id; });
}

} // namespace

bool MessageLine::arrive(const Entry& entry)
{
    if (m_current && !entry.id.isEmpty() && m_current->id == entry.id) {
        m_current = entry;
        return true;
    }
    for (QList<Entry>* list : { &m_next, &m_closed }) {
        const auto same = findSame(*list, entry);
        if (same != list->end())
            list->erase(same);
    }
    // Nothing on screen must be kept: the new message takes its place.
    if (!m_current || (!m_current->ack && m_next.isEmpty())) {
        m_current = entry;
        return true;
    }
    m_next.append(entry);
    return false;
}

void MessageLine::close()
{
    if (m_current && m_current->ack)
        m_closed.append(*m_current);
    m_current.reset();
    if (!m_next.isEmpty())
        m_current = m_next.takeFirst();
}

void MessageLine::confirm()
{
    m_current.reset();
    if (!m_next.isEmpty())
        m_current = m_next.takeFirst();
}

bool MessageLine::reopen()
{
    if (m_closed.isEmpty())
        return false;
    if (m_current)
        m_next.prepend(*m_current);
    m_next = m_closed + m_next;
    m_closed.clear();
    m_current = m_next.takeFirst();
    return true;
}

int MessageLine::unconfirmed() const
{
    const auto acks = [](const QList<Entry>& list) {
        return int(std::count_if(list.cbegin(), list.cend(), [](const Entry& e) { return e.ack; }));
    };
    return (m_current && m_current->ack ? 1 : 0) + acks(m_next) + acks(m_closed);
}
