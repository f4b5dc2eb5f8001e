#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <functional>

namespace agent::linux_platform {

// What admins and the service did, one record per event: a control command,
// a policy change, a planned logoff's steps, an extension, a session the
// backstop ended, an agent's login and logout. Each record is one JSON object
// on one line of <STATE_DIR>/audit.jsonl ("time" in ISO 8601 UTC, "event",
// then the event's fields), so text from other processes stays inside its
// field whatever it holds. Past maxBytes the file becomes audit.jsonl.1 (the
// one before is dropped) and a new one starts.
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

    // path empty: records go to the journal sink only.
    explicit AuditLog(const QString& path, qint64 maxBytes = kDefaultMaxBytes);

    void setJournalSink(JournalSink sink) { m_journal = std::move(sink); }

    // Appends one record. A write that fails is logged once as a warning
    // (and again once it works after failing); the service goes on.
    void record(const QString& event, const QJsonObject& fields);

    // The records of both files, oldest first, since the given time (invalid:
    // all), of the given user ("user" or "target" field; empty: all). Lines
    // that are not records are passed over.
    QList<Record> read(const QDateTime& since = {}, const QString& user = {}) const;

    // The newest lines (as the files hold them, oldest first) of the records
    // read() would choose, as many as fit maxBytes when each costs perLine
    // bytes more; older counts the chosen ones left out. Memory stays within
    // about maxBytes whatever the files hold, and a line is parsed only where
    // its text cannot decide (the time where this log wrote it, a user whose
    // name it does not hold).
    struct Tail
    {
        QList<QByteArray> lines;
        qint64 older = 0;
    };
    Tail tail(const QDateTime& since, const QString& user, qint64 maxBytes, int perLine) const;

    // One line as the file holds it, without the newline.
    static QByteArray line(const Record& record);
    // The fixed journal MESSAGE_ID of an event kind (32 hex digits).
    static QByteArray messageId(const QString& event);

    QString path() const { return m_path; }

private:
    struct Filter;
    // Calls use with each line of both files, oldest first, without its newline.
    void forEachLine(const std::function<void(const QByteArray& line)>& use) const;
    bool append(const QByteArray& text);
    void rotateIfFull(qint64 size);

    QString m_path;
    qint64 m_maxBytes;
    JournalSink m_journal;
    bool m_failing = false;
};

} // namespace agent::linux_platform
