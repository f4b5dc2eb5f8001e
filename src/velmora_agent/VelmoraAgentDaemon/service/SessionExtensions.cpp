/*
 * Decides a user's request for more session time and keeps, per session key, the requests granted
 * and the seconds added. request and add write to the same entry, but add leaves the request count
 * alone; left and added read it without creating one.
 */
#include "SessionExtensions.h"

#include "ipc/MessageKeys.h"

#include <algorithm>

namespace agent::linux_platform {

SessionExtensions::Answer SessionExtensions::request(
    const QString& session, const Allowance& allowance, qint64 maxSession)
{
    Answer answer;
    answer.left = left(session, allowance);
    // Tested before the count: left is 0 as well when extensions are off, and the user would be
    // told they were used up.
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

    Granted& granted = m_sessions[session];
    ++granted.requests;
    granted.seconds += allowance.seconds;
    answer.granted = true;
    answer.seconds = allowance.seconds;
    answer.left = left(session, allowance);
    return answer;
}

void SessionExtensions::add(const QString& session, qint64 seconds)
{
    if (seconds > 0)
        m_sessions[session].seconds += seconds;
}

qint64 SessionExtensions::added(const QString& session) const
{
    return m_sessions.value(session).seconds;
}

int SessionExtensions::left(const QString& session, const Allowance& allowance) const
{
    if (allowance.seconds <= 0)
        return 0;
    // The allowance may shrink between requests: two used of a maximum that is now 1 gives -1,
    // reported as 0.
    return std::max(0, allowance.maximum - m_sessions.value(session).requests);
}

} // namespace agent::linux_platform
