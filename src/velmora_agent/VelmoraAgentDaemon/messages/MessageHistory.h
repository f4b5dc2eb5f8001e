#pragma once

#include "ipc/control/MessageReports.h"
#include "utils/StateFile.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace agent::linux_platform {

// The admins' recent messages (velmora-agentctl message, messages): who sent
// what to whom, which sessions it reached and which confirmed reading it.
// Bounded (the oldest go first, but not one someone waits for) and kept in
// one file, written whole, so a restart keeps the history, the confirmations
// still to come and the last id given (ids are never given twice). A message
// sent with a keep time is also owed to the sessions of its users (or of the
// members of its group, as they are when the session starts) that start
// before that time: once per logind session, and once per uid (and announced
// user) for the sessions logind does not know.
class MessageHistory
{
public:
    // One session a message reached: the agent's connection, named by the
    // service run that made it (connection ids start again at each start),
    // and whom it belongs to.
    struct Delivery
    {
        QString run; // empty in a file of an older version: a connection long gone
        qint64 connection = -1;
        qint64 uid = -1;
        QString user;
        QString logindSession;
        QDateTime delivered;
        QDateTime confirmed; // invalid until the user confirms
    };
    // The connection a confirmation or a login comes from.
    struct Peer
    {
        QString run;
        qint64 connection = -1;
        qint64 uid = -1;
        QString user; // announced
        QString logindSession; // empty: logind does not know it
    };
    // The facts of the message (id, caller, user, level, text, ack) as the
    // control link lists them, with when it was sent and to whom.
    struct Message : control::MessageFacts
    {
        QDateTime time;
        QDateTime keepUntil; // invalid: only the sessions there when sent
        QList<Delivery> deliveries;

        // Sessions reached that have not confirmed (with ack).
        QList<Delivery> unconfirmed() const;
    };
    // What the history holds at most, so the file written before an answer
    // stays small. A message to more sessions than deliveriesPerMessage
    // records the first ones; a kept one then reaches no more.
    struct Bounds
    {
        int messages = 200;
        int deliveriesPerMessage = 4096; // the service's connections at once
        int deliveries = 16384; // of all messages together
    };

    explicit MessageHistory(const QString& path = {});
    MessageHistory(const QString& path, Bounds bounds);

    // Reads the file (also one of an older version), after removing the
    // temporaries of writes cut short; a missing one is an empty history. One
    // that does not parse is kept aside (StateFile::setAsideUnreadable) with
    // the whole messages read from it kept, and the ids it names still never
    // given again. Throws AgentError, leaving it empty, when the file or its
    // folder cannot be opened.
    void load();
    // Why the file was kept aside at load(); empty when it was read whole.
    QString unreadableNote() const { return m_file ? m_file->unreadableNote() : QString(); }

    // Records a message about to be sent; its id.
    QString add(Message message);
    // Forgets a message that was not sent after all (add() is undone but for
    // its id, which is not given again).
    void discard(const QString& id);
    void delivered(const QString& id, const Delivery& delivery);
    // Many at once, the file written once: a message to everyone. Those
    // beyond the message's bound are not recorded.
    void delivered(const QString& id, const QList<Delivery>& deliveries);
    // The user of a connection confirmed a message: false when that message
    // did not ask for it or was confirmed already, or when the connection is
    // not the one it reached. After the reached connection went away (the
    // agent or the service started again), a connection of the same session
    // confirms for it: the same uid and logind session, or, both without
    // one, the same uid and user.
    // connected: whether a connection of this run is still there.
    bool confirm(const QString& id, const Peer& by, const QDateTime& when,
        const std::function<bool(qint64 connection)>& connected);

    // Kept messages owed to a session of user that logs in now: not those it
    // got already, nor those its logind session got (of the same uid: logind
    // session ids repeat after a reboot), nor, without a logind session,
    // those a session of its uid and user without one got: a loop of
    // reconnects gets a message once, not once a connection. A message for a
    // group is owed only where isMember says user is in it now (none given:
    // never).
    QList<Message> owedTo(const QString& user, const Peer& peer, const QDateTime& now,
        const std::function<bool(const QString& group)>& isMember = {}) const;

    // A message someone waits for is not pushed out of the bounds by newer
    // ones until released (as often as held).
    void hold(const QString& id);
    void release(const QString& id);

    // Where set, a change asks schedule for a write and the file is written
    // when writeNow() or flush() is called (the service: soon after the first
    // unwritten change, and before it reports a message or a confirmation).
    void setWriteLater(std::function<void()> schedule) { m_schedule = std::move(schedule); }
    // Writes the file: false, with the reason in error, when it could not.
    // The first failure is logged, and the first write after it.
    bool writeNow(QString* error = nullptr);
    // writeNow() if anything changed since the last write.
    bool flush(QString* error = nullptr);
    bool unsaved() const { return m_unsaved; }
    // The last write failed.
    bool failing() const { return m_failing; }

    std::optional<Message> find(const QString& id) const;
    const QList<Message>& messages() const { return m_messages; }

private:
    Message* findMutable(const QString& id);
    void save();
    // Drops the oldest messages not held until the bounds are kept.
    void prune();

    QString m_path;
    std::unique_ptr<StateFile> m_file; // none: in memory only
    Bounds m_bounds;
    QList<Message> m_messages; // oldest first
    qint64 m_lastId = 0;
    QHash<QString, int> m_held;
    // Each message's JSON as last written, until it changes.
    QHash<QString, QByteArray> m_encoded;
    bool m_unsaved = false;
    bool m_failing = false;
    std::function<void()> m_schedule;
};

} // namespace agent::linux_platform
