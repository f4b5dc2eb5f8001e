#pragma once

#include <QHash>
#include <QString>

namespace agent::linux_platform {

// The time users and admins add to a maximum session, per session: a user may
// ask SESSION_EXTEND seconds at a time, SESSION_EXTEND_MAX times per session;
// an admin may add any time, which uses up none of the user's requests. A
// session is a logind session id where the service knows it, else its agent
// connection alone (see SessionHandler::extensionKey), so a restarted agent
// of a known session keeps both its added time and the requests it used.
// Plain bookkeeping: no clock, no I/O.
class SessionExtensions
{
public:
    // What the configuration allows a user, read at each request.
    struct Allowance
    {
        qint64 seconds = 0; // SESSION_EXTEND: 0 allows none
        int maximum = 0; // SESSION_EXTEND_MAX
    };

    struct Answer
    {
        bool granted = false;
        qint64 seconds = 0; // added by this request
        int left = 0; // requests left after it
        QString refused; // why not, when not granted (English)
        QString refusal; // the same as one of agent::refusals
    };

    // A user's request for one extension of a session whose maximum is
    // maxSession seconds (0: none).
    Answer request(const QString& session, const Allowance& allowance, qint64 maxSession);
    // An admin adds seconds (> 0) to a session with a maximum.
    void add(const QString& session, qint64 seconds);

    // The seconds added to the session so far.
    qint64 added(const QString& session) const;
    // The user's requests left for the session.
    int left(const QString& session, const Allowance& allowance) const;
    // Forgets a session that has ended.
    void forget(const QString& session) { m_sessions.remove(session); }

private:
    struct Granted
    {
        int requests = 0; // granted to the user
        qint64 seconds = 0; // by user and admin
    };
    QHash<QString, Granted> m_sessions;
};

} // namespace agent::linux_platform
