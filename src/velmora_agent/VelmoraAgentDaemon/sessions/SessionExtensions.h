#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>

namespace agent::linux_platform {

// The time users and admins add to a maximum session, per session: a user may
// ask SESSION_EXTEND seconds at a time, SESSION_EXTEND_MAX times per session;
// an admin may add any time, which uses up none of the user's requests. A
// session is a logind session id where the service knows it, else its agent
// connection alone (see SessionHandler::extensionKey), so a restarted agent
// of a known session keeps both its added time and the requests it used.
//
// What was added to a logind session is also kept in a file (written whole
// and renamed over the old one, as the schedule is), so a restart of the
// service loses neither the time nor the requests used. logind reuses its
// session ids after a reboot, so each kept entry names its session's uid and
// start as well, and an entry whose session logind no longer has, or has
// with another uid or start, is dropped. A change that cannot be kept is not
// made. Plain bookkeeping and its file: no clock.
class SessionExtensions
{
public:
    // What the configuration allows a user, read at each request.
    struct Allowance
    {
        qint64 seconds = 0; // SESSION_EXTEND: 0 allows none
        int maximum = 0; // SESSION_EXTEND_MAX
    };

    // A logind session beyond its id: its user and its start (logind's
    // TimestampMonotonic, µs).
    struct Identity
    {
        uint uid = 0;
        qint64 startUs = 0;

        bool operator==(const Identity& other) const { return uid == other.uid && startUs == other.startUs; }
    };

    struct Answer
    {
        bool granted = false;
        qint64 seconds = 0; // added by this request
        int left = 0; // requests left after it
        QString refused; // why not, when not granted (English)
        QString refusal; // the same as one of agent::refusals
    };

    // path: the file the logind sessions' entries are kept in; empty keeps
    // them in memory.
    explicit SessionExtensions(const QString& path = {});

    // Reads the file. A missing file is nothing kept; an unreadable one throws
    // AgentError (and nothing is kept).
    void load();

    // A user's request for one extension of a session whose maximum is
    // maxSession seconds (0: none). identity: the logind session's, whose
    // entry is kept; none for a connection's.
    Answer request(const QString& session, const Allowance& allowance, qint64 maxSession,
        const std::optional<Identity>& identity = std::nullopt);
    // An admin adds seconds (> 0) to a session with a maximum; the reason
    // when it could not be kept (nothing was added then), else empty.
    QString add(
        const QString& session, qint64 seconds, const std::optional<Identity>& identity = std::nullopt);

    // The seconds added to the session so far.
    qint64 added(const QString& session) const;
    // The user's requests left for the session.
    int left(const QString& session, const Allowance& allowance) const;
    // The user's requests granted for the session.
    int used(const QString& session) const { return m_sessions.value(session).requests; }

    // logind has read the session: an entry kept for an earlier session of
    // the same id (another uid or start) is dropped.
    void identify(const QString& session, const Identity& identity);
    // logind's whole list: kept entries of sessions not in it are dropped.
    void keepOnly(const QStringList& sessions);
    // Forgets a session that has ended.
    void forget(const QString& session);

private:
    struct Granted
    {
        int requests = 0; // granted to the user
        qint64 seconds = 0; // by user and admin
        std::optional<Identity> identity; // a logind session's: kept in the file
    };

    // The entry for session, started afresh when it belonged to another
    // session of that id.
    Granted entryFor(const QString& session, const std::optional<Identity>& identity) const;
    // Makes next the state, written to the file first when a kept entry
    // changes; the reason when it could not be written (nothing changed).
    QString commit(const QHash<QString, Granted>& next);
    // For changes that only drop entries: a failed write is logged, and the
    // entries are dropped all the same (the next write or start drops them).
    void drop(const QHash<QString, Granted>& next);
    void save(const QHash<QString, Granted>& sessions) const;

    QString m_path;
    QHash<QString, Granted> m_sessions;
    bool m_saveFailed = false;
};

} // namespace agent::linux_platform
