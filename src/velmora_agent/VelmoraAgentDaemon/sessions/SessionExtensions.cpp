/*
 * Keeps a ledger of granted time and used requests per session key, in memory and, for entries
 * that have an identity, in a JSON file. Each change copies the whole table, edits the copy and
 * hands it to commit(), which saves first and replaces m_sessions only when that succeeded.
 * Changes that only remove entries go through drop(), which takes the new table even after a
 * failed save. load() has to run before the first change, because a save writes the table in
 * memory over whatever the file held.
 */
#include "sessions/SessionExtensions.h"

#include "ipc/MessageKeys.h"
#include "log/Logger.h"
#include "utils/AtomicFile.h"
#include "utils/Errors.h"
#include "utils/StateFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <algorithm>

namespace agent::linux_platform {

namespace {

    // load() and save() share these names. With another name for the session, uid or start, load()
    // would reject existing files; with another for the requests or seconds, it would read them as
    // 0.
    const QString kSession = QStringLiteral("logind_session");
    const QString kUid = QStringLiteral("uid");
    const QString kStartUs = QStringLiteral("start_us");
    const QString kRequests = QStringLiteral("requests");
    const QString kSeconds = QStringLiteral("seconds");

} // namespace

SessionExtensions::SessionExtensions(const QString& path)
    : m_path(path)
{ }

void SessionExtensions::load()
{
    // Cleared before anything can throw, and filled only at the end from a local table, so a
    // failed load leaves no entries rather than half of them.
    m_sessions.clear();
    if (m_path.isEmpty())
        return;
    // Read as every state file is: within its checked folder, never through a link.
    StateFile file(m_path);
    const std::optional<StateFile::JsonAtStart> loaded = file.readJsonAtStart();
    if (!loaded)
        return;
    // Grants are all or nothing: a salvaged start of the file could drop one.
    if (!loaded->problem.isEmpty() || !loaded->document->isObject())
        throw AgentError(
            QStringLiteral("cannot read the extensions %1: %2")
                .arg(m_path, !loaded->problem.isEmpty() ? loaded->problem : QStringLiteral("not an object")));
    const QJsonDocument& document = *loaded->document;
    QHash<QString, Granted> sessions;
    const QJsonArray array = document.object().value(QStringLiteral("sessions")).toArray();
    for (const QJsonValue& value : array) {
        // A value that is not an object becomes an empty one here, and so fails the check for a
        // session id below.
        const QJsonObject o = value.toObject();
        const QString id = o.value(kSession).toString();
        Granted granted;
        // A negative count would give the user extra requests, and negative seconds would shorten
        // the session, so both are raised to 0.
        granted.requests = std::max(0, o.value(kRequests).toInt());
        granted.seconds = std::max<qint64>(0, qint64(o.value(kSeconds).toDouble()));
        granted.identity
            = Identity { uint(o.value(kUid).toDouble(-1)), qint64(o.value(kStartUs).toDouble()) };
        // An entry that cannot name its session could be taken for another.
        if (id.isEmpty() || !o.value(kUid).isDouble() || granted.identity->startUs <= 0)
            throw AgentError(
                QStringLiteral("cannot read the extensions %1: an entry without its session").arg(m_path));
        sessions.insert(id, granted);
    }
    m_sessions = sessions;
}

// Works on a copy, so nothing counts until the caller commits it. Without an identity the stored
// entry is returned as it is.
SessionExtensions::Granted SessionExtensions::entryFor(
    const QString& session, const std::optional<Identity>& identity) const
{
    Granted granted = m_sessions.value(session);
    if (identity && granted.identity && !(*granted.identity == *identity))
        granted = Granted();
    // An entry that had no identity keeps its counts and takes this one, which makes save() write
    // it from now on.
    if (identity)
        granted.identity = identity;
    return granted;
}

SessionExtensions::Answer SessionExtensions::request(const QString& session, const Allowance& allowance,
    qint64 maxSession, const std::optional<Identity>& identity)
{
    Granted granted = entryFor(session, identity);
    Answer answer;
    // Worked out before the checks, so a refusal carries it too. With a maximum of 3 and 1 request
    // used it is 2; if the maximum has since been lowered to 0 or below what was used, it is 0 and
    // not negative.
    answer.left = allowance.seconds > 0 ? std::max(0, allowance.maximum - granted.requests) : 0;
    if (allowance.seconds <= 0 || allowance.maximum <= 0) {
        answer.refused = QStringLiteral("Extending the session is not allowed on this computer.");
        answer.refusal = refusals::NotAllowed;
    } else if (maxSession <= 0) {
        answer.refused = QStringLiteral("This session has no maximum length.");
        answer.refusal = refusals::NoMaximum;
    } else if (answer.left <= 0) {
        answer.refused = QStringLiteral("No more extensions are left for this session.");
        answer.refusal = refusals::NoneLeft;
    }
    if (!answer.refused.isEmpty())
        return answer;

    ++granted.requests;
    granted.seconds += allowance.seconds;
    // QHash shares its data until it is changed, so the insert detaches next and leaves m_sessions
    // as it was, which save() needs for its comparison.
    QHash<QString, Granted> next = m_sessions;
    next.insert(session, granted);
    const QString failed = commit(next);
    if (!failed.isEmpty()) {
        // Nothing was used up, so answer.left still holds the count from before the request.
        answer.refused = QStringLiteral("The service cannot keep more time just now; try again later.");
        answer.refusal = refusals::NotKept;
        return answer;
    }
    answer.granted = true;
    answer.seconds = allowance.seconds;
    // Has to come after commit(), since left() reads m_sessions. With a maximum of 3 and 1 used
    // before, this request makes it 2 and leaves 1.
    answer.left = left(session, allowance);
    return answer;
}

QString SessionExtensions::add(
    const QString& session, qint64 seconds, const std::optional<Identity>& identity)
{
    // Returns the same empty string as a success, though no entry is made.
    if (seconds <= 0)
        return {};
    Granted granted = entryFor(session, identity);
    granted.seconds += seconds;
    QHash<QString, Granted> next = m_sessions;
    next.insert(session, granted);
    return commit(next);
}

qint64 SessionExtensions::added(const QString& session) const
{
    // value() gives a default entry for an unknown session, so the answer is 0 and no entry is
    // created.
    return m_sessions.value(session).seconds;
}

int SessionExtensions::left(const QString& session, const Allowance& allowance) const
{
    if (allowance.seconds <= 0)
        return 0;
    return std::max(0, allowance.maximum - m_sessions.value(session).requests);
}

void SessionExtensions::identify(const QString& session, const Identity& identity)
{
    const auto it = m_sessions.constFind(session);
    // An entry without an identity has nothing to compare and stays.
    if (it == m_sessions.constEnd() || !it->identity || *it->identity == identity)
        return;
    QHash<QString, Granted> next = m_sessions;
    next.remove(session);
    drop(next);
}

void SessionExtensions::keepOnly(const QStringList& sessions)
{
    const QSet<QString> present(sessions.cbegin(), sessions.cend());
    QHash<QString, Granted> next = m_sessions;
    // erase() returns the next position, so the iterator advances by hand only when an entry
    // stays. An empty list removes every entry that has an identity.
    for (auto it = next.begin(); it != next.end();) {
        if (it->identity && !present.contains(it.key()))
            it = next.erase(it);
        else
            ++it;
    }
    // The loop can only remove, so an equal size means nothing changed and no commit is needed.
    if (next.size() != m_sessions.size())
        drop(next);
}

void SessionExtensions::forget(const QString& session)
{
    if (!m_sessions.contains(session))
        return;
    QHash<QString, Granted> next = m_sessions;
    next.remove(session);
    drop(next);
}

QString SessionExtensions::commit(const QHash<QString, Granted>& next)
{
    try {
        save(next);
    } catch (const AgentError& e) {
        // exchange() sets the flag and returns its old value, so a run of failures is logged once,
        // at its start.
        if (!std::exchange(m_saveFailed, true))
            logger.warn(QStringLiteral("Cannot keep the extensions, none is granted until it works: {}"),
                e.message());
        return e.message();
    }
    if (std::exchange(m_saveFailed, false))
        logger.info(QStringLiteral("The extensions are kept again in {}"), m_path);
    // Assigned only after save(), which compares next with the old m_sessions to decide whether to
    // write.
    m_sessions = next;
    return {};
}

void SessionExtensions::drop(const QHash<QString, Granted>& next)
{
    if (!commit(next).isEmpty())
        m_sessions = next;
}

void SessionExtensions::save(const QHash<QString, Granted>& sessions) const
{
    // Returning without an error lets commit() go on, so the change holds in memory alone.
    if (m_path.isEmpty())
        return;
    QStringList ids;
    for (auto it = sessions.cbegin(); it != sessions.cend(); ++it) {
        if (it->identity)
            ids.append(it.key());
    }
    // Entries of connections are not kept: they end with the connection.
    bool keptChanged = false;
    // Finds entries that are new or differ from before. The missing entry and the missing identity
    // are tested before they would be dereferenced.
    for (const QString& id : std::as_const(ids)) {
        const auto before = m_sessions.constFind(id);
        const Granted& now = sessions[id];
        if (before == m_sessions.constEnd() || before->requests != now.requests
            || before->seconds != now.seconds || !before->identity || !(*before->identity == *now.identity))
            keptChanged = true;
    }
    // Finds removals, which the loop above cannot see: going from A and B to an unchanged A, only
    // B's absence calls for a write.
    for (auto it = m_sessions.cbegin(); it != m_sessions.cend(); ++it) {
        if (it->identity && !sessions.contains(it.key()))
            keptChanged = true;
    }
    if (!keptChanged)
        return;
    // QHash has no fixed order; sorting gives the same entries the same order in each written
    // file.
    ids.sort();
    QJsonArray array;
    for (const QString& id : std::as_const(ids)) {
        const Granted& granted = sessions[id];
        array.append(QJsonObject { { kSession, id }, { kUid, qint64(granted.identity->uid) },
            { kStartUs, granted.identity->startUs }, { kRequests, granted.requests },
            { kSeconds, granted.seconds } });
    }
    // Root only, as the schedule: it names the users' sessions.
    writeFileAtomically(m_path,
        QJsonDocument(QJsonObject { { QStringLiteral("sessions"), array } }).toJson(QJsonDocument::Indented),
        0600);
}

} // namespace agent::linux_platform
