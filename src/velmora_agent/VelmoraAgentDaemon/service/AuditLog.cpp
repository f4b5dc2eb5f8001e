#include "AuditLog.h"

#include "log/Logger.h"
#include "utils/Clock.h"
#include "utils/Errors.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace agent::linux_platform {

AuditLog::AuditLog(const QString& path, qint64 maxBytes)
    : m_path(path)
    , m_maxBytes(maxBytes)
{ }

namespace {

    // A text as a JSON string, quotes included (Qt's writer escapes control
    // characters, so a newline in a user name stays inside its field).
    QByteArray jsonString(const QString& text)
    {
        const QByteArray array = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
        return array.mid(1, array.size() - 2);
    }

} // namespace

QByteArray AuditLog::line(const Record& record)
{
    // "time" and "event" first, for people reading the file; QJsonObject
    // would sort them among the fields.
    QByteArray out = "{\"time\":" + jsonString(record.time.toUTC().toString(Qt::ISODateWithMs))
        + ",\"event\":" + jsonString(record.event);
    const QByteArray fields = QJsonDocument(record.fields).toJson(QJsonDocument::Compact);
    if (fields.size() > 2)
        out += ',' + fields.mid(1);
    else
        out += '}';
    return out;
}

QByteArray AuditLog::messageId(const QString& event)
{
    // Fixed for each event kind across versions and hosts: derived from the
    // kind's name, so journalctl MESSAGE_ID=... finds the same kind everywhere.
    return QCryptographicHash::hash("velmora-agent audit " + event.toUtf8(), QCryptographicHash::Md5).toHex();
}

void AuditLog::record(const QString& event, const QJsonObject& fields)
{
    const Record record { Clock::instance().currentDateTime().toUTC(), event, fields };
    if (m_journal)
        m_journal(record);
    if (m_path.isEmpty())
        return;
    const bool ok = append(line(record) + '\n');
    if (ok == !m_failing)
        return;
    m_failing = !ok;
    if (m_failing)
        logger.warn(QStringLiteral("Cannot write the audit file {}: {}"), m_path, errnoText(errno));
    else
        logger.info(QStringLiteral("The audit file {} is written again"), m_path);
}

void AuditLog::rotateIfFull(qint64 size)
{
    if (size < m_maxBytes)
        return;
    const QByteArray from = QFile::encodeName(m_path);
    const QByteArray to = QFile::encodeName(m_path + QStringLiteral(".1"));
    ::rename(from.constData(), to.constData());
}

namespace {

    // The state folder as the file's home: made (0700) when it is missing, as
    // on a host where the service runs outside its unit; refused when anyone
    // but the service's user could write it, since they could swap the file.
    bool folderIsOurs(const QString& file)
    {
        const QByteArray dir = QFile::encodeName(QFileInfo(file).absolutePath());
        struct stat st = {};
        if (::lstat(dir.constData(), &st) != 0) {
            if (errno != ENOENT || ::mkdir(dir.constData(), 0700) != 0 || ::lstat(dir.constData(), &st) != 0)
                return false;
        }
        if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH)))
            return true;
        errno = EPERM;
        return false;
    }

} // namespace

bool AuditLog::append(const QByteArray& text)
{
    if (!folderIsOurs(m_path))
        return false;
    const QByteArray native = QFile::encodeName(m_path);
    struct stat st = {};
    if (::lstat(native.constData(), &st) == 0 && S_ISREG(st.st_mode))
        rotateIfFull(st.st_size);
    // Not through a link, and readable by root only: records name users and
    // what was sent to them.
    const int fd = ::open(
        native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A FIFO or a device put in its place would block or swallow the trail.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EPERM;
        return false;
    }
    // One write per record: with O_APPEND a record is never split by another
    // writer, and a reader never sees half a line unless the disk is full.
    const ssize_t written = ::write(fd, text.constData(), size_t(text.size()));
    const int error = errno;
    ::close(fd);
    errno = error;
    return written == text.size();
}

namespace {

    // A line as this log writes it: {"time":"YYYY-MM-DDTHH:MM:SS.mmmZ",...
    const QByteArray kTimeStart = "{\"time\":\"";
    constexpr int kTimeLength = 24;

    std::optional<AuditLog::Record> recordOf(const QByteArray& line)
    {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        AuditLog::Record record;
        record.time
            = QDateTime::fromString(object.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
        record.event = object.value(QStringLiteral("event")).toString();
        if (!record.time.isValid() || record.event.isEmpty())
            return std::nullopt;
        record.fields = object;
        record.fields.remove(QStringLiteral("time"));
        record.fields.remove(QStringLiteral("event"));
        return record;
    }

} // namespace

struct AuditLog::Filter
{
    QDateTime since;
    QString user;
    QByteArray sinceText; // as this log writes times
    QByteArray userText; // as JSON writes the name

    Filter(const QDateTime& since_, const QString& user_)
        : since(since_)
        , user(user_)
        , sinceText(since_.isValid() ? since_.toUTC().toString(Qt::ISODateWithMs).toUtf8() : QByteArray())
        , userText(user_.isEmpty() ? QByteArray() : jsonString(user_))
    { }

    bool any() const { return since.isValid() || !user.isEmpty(); }

    // Whether the line is a record chosen by the filter. Where its text
    // decides, the line is not parsed: the caller parses what it keeps.
    bool passes(const QByteArray& line) const
    {
        if (!any())
            return line.startsWith(kTimeStart);
        const bool ownTime = line.startsWith(kTimeStart) && line.size() > kTimeStart.size() + kTimeLength
            && line.at(kTimeStart.size() + kTimeLength - 1) == 'Z'
            && line.at(kTimeStart.size() + kTimeLength) == '"';
        if (ownTime && since.isValid() && line.mid(kTimeStart.size(), kTimeLength) < sinceText)
            return false;
        if (!user.isEmpty() && !line.contains(userText))
            return false;
        if (ownTime && user.isEmpty())
            return true;
        const std::optional<Record> record = recordOf(line);
        if (!record || (since.isValid() && record->time < since))
            return false;
        return user.isEmpty() || record->fields.value(QStringLiteral("user")).toString() == user
            || record->fields.value(QStringLiteral("target")).toString() == user;
    }
};

void AuditLog::forEachLine(const std::function<void(const QByteArray& line)>& use) const
{
    for (const QString& file : { m_path + QStringLiteral(".1"), m_path }) {
        // Only the files themselves: a FIFO would hold the service up.
        const QFileInfo info(file);
        if (info.isSymLink() || !info.isFile())
            continue;
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        while (!f.atEnd()) {
            QByteArray line = f.readLine();
            if (line.endsWith('\n'))
                line.chop(1);
            use(line);
        }
    }
}

QList<AuditLog::Record> AuditLog::read(const QDateTime& since, const QString& user) const
{
    const Filter filter(since, user);
    QList<Record> records;
    forEachLine([&](const QByteArray& line) {
        if (!filter.passes(line))
            return;
        if (const std::optional<Record> record = recordOf(line))
            records.append(*record);
    });
    return records;
}

AuditLog::Tail AuditLog::tail(const QDateTime& since, const QString& user, qint64 maxBytes, int perLine) const
{
    const Filter filter(since, user);
    Tail tail;
    qint64 size = 0;
    forEachLine([&](const QByteArray& line) {
        if (!filter.passes(line))
            return;
        tail.lines.append(line);
        size += line.size() + perLine;
        while (size > maxBytes && !tail.lines.isEmpty()) {
            size -= tail.lines.takeFirst().size() + perLine;
            ++tail.older;
        }
    });
    tail.lines.erase(std::remove_if(tail.lines.begin(), tail.lines.end(),
                         [](const QByteArray& line) { return !recordOf(line); }),
        tail.lines.end());
    return tail;
}

} // namespace agent::linux_platform
