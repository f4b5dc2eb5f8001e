#pragma once

#include <QList>
#include <QString>
#include <optional>

// Which service message the one message dialog shows, and what waits behind
// it. A message without a confirmation behaves as it always has: the next
// one replaces it in place. A message that asks for a confirmation is never
// lost before it is confirmed: what comes while it is shown waits behind it
// and follows when it is closed or confirmed, and closing it unconfirmed
// keeps it, to be brought back (reopen) until it is confirmed.
class MessageLine
{
public:
    struct Entry
    {
        QString title;
        QString text;
        QString id; // the service's id; empty for messages without one
        bool ack = false;
    };

    // A message arrives. Returns true when the dialog now shows another
    // entry (current() changed), false when it waits behind the current one.
    bool arrive(const Entry& entry);
    // The user closed the dialog: the next waiting entry becomes current, or
    // the dialog is closed (current() empty).
    void close();
    // The user confirmed the current entry: it is gone for good; then as close().
    void confirm();
    // Brings back the entries closed unconfirmed, the oldest first, ahead of
    // what waits. False when there is none (nothing changes).
    bool reopen();

    // The entry shown, none while the dialog is closed.
    const std::optional<Entry>& current() const { return m_current; }
    // Entries that follow the current one.
    int waiting() const { return m_next.size(); }
    // Confirmations still missing: the current entry's, the waiting ones'
    // and the closed ones'.
    int unconfirmed() const;

private:
    std::optional<Entry> m_current;
    QList<Entry> m_next;
    // Closed without a confirmation; reopen() brings them back.
    QList<Entry> m_closed;
};
