#pragma once

#include "records/AuditBudget.h"
#include "records/AuditFile.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace agent::linux_platform {

// What admins and the service did, one record per event: a control command,
// a policy change, a planned logoff's steps, an extension, a session the
// backstop ended, an agent's login and logout. Each record is one JSON object
// on one line ("time" in ISO 8601 UTC, "event", then the event's fields), so
// text from other processes stays inside its field whatever it holds; a text
// longer than kMaxText bytes is cut (and the record's "cut" names the field
// and its full size), so no one can fill the trail with one long name.
//
// What admins and the service did goes to <STATE_DIR>/audit.jsonl; what the
// sessions did themselves (logins, logouts, users' extensions, confirmed
// messages) to audit-sessions.jsonl beside it, so that the local users who
// connect at will never push an admin's record out by rotation. Each file
// keeps its own generations (see AuditFile). Records caused by a uid other
// than root are budgeted per uid (AuditBudget): past the budget they are
// counted instead of written, and the count is written once a minute.
//
// Under systemd each record also goes to the journal through the sink the
// program installs (the service core does not link libsystemd).
class AuditLog
{
public:
    struct Record
    {
        QDateTime time; // UTC
        QString event;
        QJsonObject fields;
    };
    using JournalSink = std::function<void(const Record& record)>;

    static constexpr qint64 kDefaultMaxBytes = 10 * 1024 * 1024;
    static constexpr int kDefaultKeep = 5;
    static constexpr int kMaxText = 256;

    // path empty: records go to the journal sink only. Each file rotates
    // past maxBytes and keeps keep generations (at least 2).
    explicit AuditLog(const QString& path, qint64 maxBytes = kDefaultMaxBytes, int keep = kDefaultKeep);
    ~AuditLog();
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    void setJournalSink(JournalSink sink) { m_journal = std::move(sink); }

    // Appends one record. A write that fails is logged once as a warning
    // (and again once it works after failing); the service goes on.
    void record(const QString& event, const QJsonObject& fields);
    // Writes the counts of what was left out now (the service stops).
    void writeDropped();

    // The records of every file, oldest first, since the given time (invalid:
    // all), of the given user ("user" or "target" field; empty: all). Lines
    // that are not records are passed over.
    QList<Record> read(const QDateTime& since = {}, const QString& user = {}) const;

    // The newest lines (oldest first) of the records read() would choose, as
    // many as fit maxBytes when each costs perLine bytes more; older counts
    // the chosen ones left out. Memory stays within about maxBytes per file
    // whatever the files hold, and a line is parsed only where its text
    // cannot decide (the time where this log wrote it, a user whose name it
    // does not hold).
    struct Tail
    {
        QList<QByteArray> lines;
        qint64 older = 0;
    };
    Tail tail(const QDateTime& since, const QString& user, qint64 maxBytes, int perLine) const;

    // The files as they are now, for reading while records go on being
    // written (tailOf). May be called from any thread.
    struct Snapshot
    {
        QList<QList<AuditFile::Part>> streams; // each oldest first
    };
    Snapshot snapshot() const;
    static Tail tailOf(
        const Snapshot& snapshot, const QDateTime& since, const QString& user, qint64 maxBytes, int perLine);

    // One line as the file holds it, without the newline.
    static QByteArray line(const Record& record);
    // The fixed journal MESSAGE_ID of an event kind (32 hex digits).
    static QByteArray messageId(const QString& event);
    // The fields with every text over kMaxText bytes cut, and "cut" naming
    // each such field with its full size in bytes.
    static QJsonObject bounded(const QJsonObject& fields);

    QString path() const { return m_path; }

private:
    struct Filter;
    enum class Stream { Admins, Sessions };
    // Where a record goes and the uid it is budgeted for (none: root or the service).
    struct Origin
    {
        Stream stream = Stream::Admins;
        std::optional<uint> uid;
    };
    static Origin originOf(const QString& event, const QJsonObject& fields);
    void write(const Record& record, Stream stream);
    void writeEnded(bool all);
    void armDroppedTimer();

    QString m_path;
    std::unique_ptr<AuditFile> m_admins;
    std::unique_ptr<AuditFile> m_sessions;
    AuditBudget m_budget;
    QTimer m_droppedTimer;
    JournalSink m_journal;
};

} // namespace agent::linux_platform
