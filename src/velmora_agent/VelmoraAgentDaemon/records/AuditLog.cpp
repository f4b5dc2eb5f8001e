#include "records/AuditLog.h"

#include "utils/Clock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>
#include <algorithm>
#include <limits>
#include <optional>
#include <unistd.h>
#include <vector>

namespace agent::linux_platform {

namespace {

    // audit.jsonl -> audit-sessions.jsonl, beside it.
    QString sessionsPath(const QString& path)
    {
        const QFileInfo info(path);
        return info.dir().filePath(info.completeBaseName() + QStringLiteral("-sessions.") + info.suffix());
    }

    // One uid may fill at most half of the admins' files in a day at its
    // budget's rate, so a record younger than a day is never pushed out by
    // one uid's; and at least a few dozen records a minute.
    AuditBudget::Limits budgetFor(qint64 maxBytes, int keep)
    {
        AuditBudget::Limits limits;
        limits.bytes = std::max<qint64>(16 * 1024, maxBytes * std::max(2, keep) / (2 * 24 * 60));
        return limits;
    }

    // At most this many counts are written at once; those of the other uids
    // are written as one.
    constexpr int kMostDroppedRecords = 16;

} // namespace

AuditLog::AuditLog(const QString& path, qint64 maxBytes, int keep)
    : m_path(path)
    , m_budget(budgetFor(maxBytes, keep))
{
    if (!path.isEmpty()) {
        m_admins = std::make_unique<AuditFile>(path, maxBytes, keep);
        m_sessions = std::make_unique<AuditFile>(sessionsPath(path), maxBytes, keep);
    }
    m_droppedTimer.setSingleShot(true);
    QObject::connect(&m_droppedTimer, &QTimer::timeout, [this] {
        writeEnded(false);
        armDroppedTimer();
    });
}

AuditLog::~AuditLog()
{
    writeDropped();
}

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

namespace {

    // A text cut to at most kMaxText bytes of UTF-8, on a character's
    // boundary, and "…" after it; *full gets the largest size cut.
    QJsonValue boundedValue(const QJsonValue& value, qint64* full)
    {
        if (value.isString()) {
            const QByteArray utf8 = value.toString().toUtf8();
            if (utf8.size() <= AuditLog::kMaxText)
                return value;
            int end = AuditLog::kMaxText;
            while (end > 0 && (quint8(utf8.at(end)) & 0xC0) == 0x80)
                --end;
            *full = std::max<qint64>(*full, utf8.size());
            return QString::fromUtf8(utf8.left(end)) + QChar(0x2026);
        }
        if (value.isArray()) {
            QJsonArray array = value.toArray();
            for (auto it = array.begin(); it != array.end(); ++it)
                *it = boundedValue(*it, full);
            return array;
        }
        if (value.isObject()) {
            QJsonObject object = value.toObject();
            for (auto it = object.begin(); it != object.end(); ++it)
                it.value() = boundedValue(it.value(), full);
            return object;
        }
        return value;
    }

    const QString kCut = QStringLiteral("cut");
    const QString kUid = QStringLiteral("uid");

} // namespace

QJsonObject AuditLog::bounded(const QJsonObject& fields)
{
    QJsonObject out = fields;
    QJsonObject cut;
    for (auto it = out.begin(); it != out.end(); ++it) {
        qint64 full = 0;
        it.value() = boundedValue(it.value(), &full);
        if (full > 0)
            cut.insert(it.key(), full);
    }
    if (!cut.isEmpty())
        out.insert(kCut, cut);
    return out;
}

AuditLog::Origin AuditLog::originOf(const QString& event, const QJsonObject& fields)
{
    // Sessions announce and ask by themselves, at any rate; the connection's
    // uid (from the kernel) is the one to budget.
    const bool bySession = event == QLatin1String("login") || event == QLatin1String("logout")
        || event == QLatin1String("message_confirmed")
        // A user's programs take and drop inhibitors at will.
        || event == QLatin1String("idle_inhibit")
        || (event == QLatin1String("extension")
            && fields.value(QStringLiteral("by")) == QLatin1String("user"));
    const QJsonValue uid = fields.value(bySession ? kUid : QStringLiteral("caller_uid"));
    Origin origin { bySession ? Stream::Sessions : Stream::Admins, std::nullopt };
    // A plan's warnings and its end come at the times it set, not at the rate
    // of anyone's requests.
    const bool timed = event.startsWith(QLatin1String("schedule_")) && event != QLatin1String("schedule_set");
    if (uid.isDouble() && uid.toDouble() != 0 && !timed)
        origin.uid = uint(uid.toDouble());
    return origin;
}

void AuditLog::record(const QString& event, const QJsonObject& fields)
{
    const Record record { Clock::instance().currentDateTime().toUTC(), event, bounded(fields) };
    writeEnded(false);
    const Origin origin = originOf(event, record.fields);
    if (origin.uid
        && !m_budget.admit(*origin.uid, event, line(record).size() + 1, Clock::instance().monotonicMSecs(),
            int(origin.stream))) {
        armDroppedTimer();
        return;
    }
    write(record, origin.stream);
}

void AuditLog::write(const Record& record, Stream stream)
{
    if (m_journal)
        m_journal(record);
    AuditFile* file = stream == Stream::Sessions ? m_sessions.get() : m_admins.get();
    if (file)
        file->append(line(record) + '\n');
}

void AuditLog::writeDropped()
{
    writeEnded(true);
    m_droppedTimer.stop();
}

void AuditLog::writeEnded(bool all)
{
    const QList<AuditBudget::Dropped> ended = m_budget.takeEnded(Clock::instance().monotonicMSecs(), all);
    const QDateTime now = Clock::instance().currentDateTime().toUTC();
    const QString event = QStringLiteral("audit_dropped");
    AuditBudget::Dropped rest;
    QSet<uint> uids;
    for (int i = 0; i < ended.size(); ++i) {
        const AuditBudget::Dropped& dropped = ended.at(i);
        if (i >= kMostDroppedRecords) {
            uids.insert(dropped.uid);
            rest.records += dropped.records;
            rest.bytes += dropped.bytes;
            continue;
        }
        write({ now, event,
                  { { kUid, qint64(dropped.uid) }, { QStringLiteral("kind"), dropped.kind },
                      { QStringLiteral("records"), dropped.records },
                      { QStringLiteral("bytes"), dropped.bytes },
                      { QStringLiteral("summary"), dropped.summary() } } },
            Stream(dropped.channel));
    }
    if (rest.records > 0)
        write({ now, event,
                  { { kUid, QJsonValue() }, { QStringLiteral("kind"), QJsonValue() },
                      { QStringLiteral("records"), rest.records }, { QStringLiteral("bytes"), rest.bytes },
                      { QStringLiteral("summary"),
                          QStringLiteral("%1 more uids: %2 records dropped in the last minute")
                              .arg(uids.size())
                              .arg(rest.records) } } },
            Stream::Sessions);
}

void AuditLog::armDroppedTimer()
{
    const std::optional<qint64> end = m_budget.nextEnd();
    if (!end) {
        m_droppedTimer.stop();
        return;
    }
    const qint64 wait = std::max<qint64>(0, *end - Clock::instance().monotonicMSecs());
    if (!m_droppedTimer.isActive() || m_droppedTimer.remainingTime() > wait)
        m_droppedTimer.start(int(std::min<qint64>(wait, 60 * 60 * 1000)));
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

namespace {

    // Calls use with each line of the parts, oldest first, without its
    // newline; a part is read only as far as it was long when taken.
    void forEachLine(
        const QList<AuditFile::Part>& parts, const std::function<void(const QByteArray& line)>& use)
    {
        constexpr qint64 kChunk = 64 * 1024;
        for (const AuditFile::Part& part : parts) {
            QByteArray pending;
            QByteArray chunk;
            for (qint64 at = 0; at < part.size;) {
                chunk.resize(int(std::min(kChunk, part.size - at)));
                const ssize_t n = ::pread(*part.fd, chunk.data(), size_t(chunk.size()), at);
                if (n <= 0)
                    break;
                at += n;
                int start = 0;
                for (int end = chunk.indexOf('\n'); end >= 0 && end < n; end = chunk.indexOf('\n', start)) {
                    pending.append(chunk.constData() + start, end - start);
                    use(pending);
                    pending.clear();
                    start = end + 1;
                }
                pending.append(chunk.constData() + start, int(n) - start);
            }
            if (!pending.isEmpty())
                use(pending);
        }
    }

    // The time of a record's line as this log writes times, for ordering.
    QByteArray timeKey(const QByteArray& line)
    {
        if (line.startsWith(kTimeStart) && line.size() > kTimeStart.size() + kTimeLength
            && line.at(kTimeStart.size() + kTimeLength) == '"')
            return line.mid(kTimeStart.size(), kTimeLength);
        const std::optional<AuditLog::Record> record = recordOf(line);
        return record ? record->time.toUTC().toString(Qt::ISODateWithMs).toUtf8() : QByteArray();
    }

} // namespace

AuditLog::Snapshot AuditLog::snapshot() const
{
    Snapshot snapshot;
    for (const AuditFile* file : { m_admins.get(), m_sessions.get() }) {
        if (file)
            snapshot.streams.append(file->snapshot());
    }
    return snapshot;
}

QList<AuditLog::Record> AuditLog::read(const QDateTime& since, const QString& user) const
{
    const Tail all = tailOf(snapshot(), since, user, std::numeric_limits<qint64>::max(), 0);
    QList<Record> records;
    for (const QByteArray& line : all.lines) {
        if (const std::optional<Record> record = recordOf(line))
            records.append(*record);
    }
    return records;
}

AuditLog::Tail AuditLog::tail(const QDateTime& since, const QString& user, qint64 maxBytes, int perLine) const
{
    return tailOf(snapshot(), since, user, maxBytes, perLine);
}

AuditLog::Tail AuditLog::tailOf(
    const Snapshot& snapshot, const QDateTime& since, const QString& user, qint64 maxBytes, int perLine)
{
    const Filter filter(since, user);
    // The newest that fit of each file apart, then the newest that fit of
    // all of them, by time: the files were written side by side.
    struct Line
    {
        QByteArray time;
        QByteArray text;
    };
    QList<QList<Line>> streams;
    Tail tail;
    for (const QList<AuditFile::Part>& parts : snapshot.streams) {
        QList<QByteArray> lines;
        qint64 size = 0;
        forEachLine(parts, [&](const QByteArray& line) {
            if (!filter.passes(line))
                return;
            lines.append(line);
            size += line.size() + perLine;
            while (size > maxBytes && !lines.isEmpty()) {
                size -= lines.takeFirst().size() + perLine;
                ++tail.older;
            }
        });
        QList<Line> timed;
        for (const QByteArray& line : qAsConst(lines)) {
            QByteArray time = timeKey(line);
            if (!time.isEmpty() && recordOf(line))
                timed.append({ std::move(time), line });
        }
        streams.append(timed);
    }
    std::vector<int> next(size_t(streams.size()), 0);
    for (;;) {
        int from = -1;
        for (int s = 0; s < streams.size(); ++s) {
            if (next[size_t(s)] < streams.at(s).size()
                && (from < 0
                    || streams.at(s).at(next[size_t(s)]).time < streams.at(from).at(next[size_t(from)]).time))
                from = s;
        }
        if (from < 0)
            break;
        tail.lines.append(streams.at(from).at(next[size_t(from)]++).text);
    }
    qint64 size = 0;
    for (const QByteArray& line : qAsConst(tail.lines))
        size += line.size() + perLine;
    int drop = 0;
    while (size > maxBytes && drop < tail.lines.size())
        size -= tail.lines.at(drop++).size() + perLine;
    tail.lines.erase(tail.lines.begin(), tail.lines.begin() + drop);
    tail.older += drop;
    return tail;
}

} // namespace agent::linux_platform
