#pragma once

#include "utils/StateFile.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace agent::linux_platform {

// The admins' recent messages (velmora-agentctl message, messages): who sent
// what to whom, which sessions it reached and which confirmed reading it.
// Bounded (the oldest go first) and kept in one file, written whole, so a
// restart keeps the history and the confirmations still to come. A message
// sent with a keep time is also owed to the sessions of its users that start
// before that time.
class MessageHistory
{
public:
    // One session a message reached: the agent's connection (ids are not
    // reused while the service runs) and whom it belongs to.
    struct Delivery
    {
        qint64 connection = -1;
        qint64 uid = -1;
        QString user;
        QString logindSession;
        QDateTime delivered;
        QDateTime confirmed; // invalid until the user confirms
    };
    struct Message
    {
        QString id;
        QDateTime time;
        qint64 callerUid = -1;
        QString caller;
        QString user; // empty: everyone
        QString level;
        QString text;
        bool ack = false;
        QDateTime keepUntil; // invalid: only the sessions there when sent
        QList<Delivery> deliveries;

        // Sessions reached that have not confirmed (with ack).
        QList<Delivery> unconfirmed() const;
    };

    static constexpr int kDefaultLimit = 200;

    explicit MessageHistory(const QString& path = {}, int limit = kDefaultLimit);

    // Reads the file, after removing the temporaries of writes cut short; a
    // missing one is an empty history. One that does not parse is kept aside
    // (StateFile::setAsideUnreadable) with the whole messages read from it
    // kept. Throws AgentError, leaving it empty, when the file or its folder
    // cannot be opened.
    void load();
    // Why the file was kept aside at load(); empty when it was read whole.
    QString unreadableNote() const { return m_file ? m_file->unreadableNote() : QString(); }

    // Records a message about to be sent; its id.
    QString add(Message message);
    void delivered(const QString& id, const Delivery& delivery);
    // Many at once, the file written once: a message to everyone.
    void delivered(const QString& id, const QList<Delivery>& deliveries);
    // The user of a connection confirmed a message: false when that message
    // did not ask for it, never reached this connection, or was confirmed.
    bool confirm(const QString& id, qint64 connection, const QDateTime& when);

    // Kept messages owed to a session of user that starts now.
    QList<Message> owedTo(const QString& user, qint64 connection, const QDateTime& now) const;

    // Where set, a change asks schedule for a write and the file is written
    // when writeNow() is called (the service: once per turn of its event
    // loop, however many sessions a message reached or confirmed meanwhile).
    void setWriteLater(std::function<void()> schedule) { m_schedule = std::move(schedule); }
    void writeNow() const;

    std::optional<Message> find(const QString& id) const;
    const QList<Message>& messages() const { return m_messages; }

private:
    Message* findMutable(const QString& id);
    void save() const;

    QString m_path;
    std::unique_ptr<StateFile> m_file; // none: in memory only
    int m_limit;
    QList<Message> m_messages; // oldest first
    qint64 m_lastId = 0;
    std::function<void()> m_schedule;
};

} // namespace agent::linux_platform
