/*
 * Counts events in arrays indexed by enum value and renders them, together with the gauges the
 * caller passes in, as Prometheus text. Each counting method that changes a figure emits
 * changed(), which tells the listener that a write is due; the text itself is built only when
 * exposition() is called. Rendering alters nothing, so it may be repeated freely. The arrays have
 * no lock, so counting and rendering belong on one thread.
 */
#include "records/ServiceMetrics.h"

#include "utils/Clock.h"

namespace agent::linux_platform {

namespace {

    // A label value as the exposition format writes it: backslash, quote and
    // newline escaped.
    QByteArray labelValue(const QString& value)
    {
        // Going byte by byte is enough: the three escaped characters are ASCII, and UTF-8 never
        // uses ASCII bytes inside a longer character. A value a"b comes out as a\"b.
        QByteArray out;
        for (const char c : value.toUtf8()) {
            if (c == '\\')
                out += "\\\\";
            else if (c == '"')
                out += "\\\"";
            else if (c == '\n')
                out += "\\n";
            else
                out += c;
        }
        return out;
    }

    // Builds the text in order. family() must come before its samples, because sample() takes the
    // metric's name from the latest family() call.
    class Exposition
    {
    public:
        void family(const char* name, const char* type, const char* help)
        {
            m_name = name;
            m_text += QByteArray("# HELP ") + name + ' ' + help + '\n';
            m_text += QByteArray("# TYPE ") + name + ' ' + type + '\n';
        }
        void sample(const QByteArray& labels, qint64 value)
        {
            m_text += m_name;
            // Without labels the braces are left out too, giving a line such as
            // "velmora_agent_sessions_held 2".
            if (!labels.isEmpty())
                m_text += '{' + labels + '}';
            m_text += ' ' + QByteArray::number(value) + '\n';
        }
        void sample(const QByteArray& labels, quint64 value) { sample(labels, qint64(value)); }
        const QByteArray& text() const { return m_text; }

    private:
        QByteArray m_name;
        QByteArray m_text;
    };

    // These tables are read by enum value, so their order must follow the enums in the header:
    // ForcedEnd::Admin is 2 and picks "admin". A new enumerator before Count lengthens the counter
    // array and its loop at once, so its word has to be added here in the same change.
    const char* const kForcedEndReasons[]
        = { "backstop_max", "backstop_idle", "admin", "schedule", "backstop_locked" };
    const char* const kMessageStates[] = { "sent", "delivered", "acknowledged" };
    const char* const kRefusals[] = { "control", "login", "connection" };
    const char* const kExtensionBy[] = { "user", "admin" };

} // namespace

ServiceMetrics::ServiceMetrics(const QString& version, qint64 startTime, QObject* parent)
    : QObject(parent)
    , m_version(version)
    , m_startTime(startTime)
{ }

void ServiceMetrics::countForcedEnds(ForcedEnd reason, int sessions)
{
    // A count of zero or less neither lowers the counter, which must only grow, nor asks for a
    // write.
    if (sessions <= 0)
        return;
    m_forcedEnds[std::size_t(reason)] += quint64(sessions);
    Q_EMIT changed();
}

void ServiceMetrics::countMessages(Message state, int sessions)
{
    if (sessions <= 0)
        return;
    m_messages[std::size_t(state)] += quint64(sessions);
    Q_EMIT changed();
}

void ServiceMetrics::countExtension(ExtensionBy by, bool granted)
{
    // The second index is 1 for granted and 0 for refused; exposition() reads the array back by
    // the same rule.
    ++m_extensions[std::size_t(by)][granted ? 1 : 0];
    Q_EMIT changed();
}

void ServiceMetrics::countRefusal(Refusal what)
{
    ++m_refusals[std::size_t(what)];
    Q_EMIT changed();
}

QByteArray ServiceMetrics::exposition(const Gauges& gauges) const
{
    Exposition out;
    out.family("velmora_agent_sessions", "gauge",
        "Graphical sessions: with a tray agent that announced a login (agent), those by their user's "
        "state (active, idle, locked: agent's parts), or governed by logind without an agent (no_agent).");
    // The casts are needed: an int converts equally well to qint64 and quint64, so the overloaded
    // call would be ambiguous. Adding up the whole family counts agent sessions twice, as active,
    // idle and locked split the agent figure.
    out.sample("state=\"agent\"", qint64(gauges.withAgent));
    out.sample("state=\"active\"", qint64(gauges.active));
    out.sample("state=\"idle\"", qint64(gauges.idle));
    out.sample("state=\"locked\"", qint64(gauges.locked));
    out.sample("state=\"no_agent\"", qint64(gauges.withoutAgent));

    out.family("velmora_agent_sessions_held", "gauge",
        "Graphical sessions whose idle end an idle inhibitor holds off now (within "
        "SESSION_IDLE_INHIBIT_MAX).");
    out.sample({}, qint64(gauges.held));

    out.family("velmora_agent_forced_ends_total", "counter",
        "Sessions ended against their user's will since the service started, by reason.");
    for (std::size_t i = 0; i < m_forcedEnds.size(); ++i)
        out.sample(QByteArray("reason=\"") + kForcedEndReasons[i] + '"', m_forcedEnds[i]);

    out.family("velmora_agent_messages_total", "counter",
        "Admins' messages since the service started, one per session: addressed, taken by the session's "
        "connection, acknowledged by the user.");
    for (std::size_t i = 0; i < m_messages.size(); ++i)
        out.sample(QByteArray("state=\"") + kMessageStates[i] + '"', m_messages[i]);

    out.family("velmora_agent_extensions_total", "counter",
        "Requests to extend a maximum session since the service started, by who asked and the answer.");
    for (std::size_t by = 0; by < m_extensions.size(); ++by) {
        for (const int granted : { 1, 0 })
            out.sample(QByteArray("by=\"") + kExtensionBy[by] + "\",result=\""
                    + (granted ? "granted" : "refused") + '"',
                m_extensions[by][std::size_t(granted)]);
    }

    out.family("velmora_agent_refused_total", "counter",
        "Refusals since the service started: control connections, logins, session connections.");
    for (std::size_t i = 0; i < m_refusals.size(); ++i)
        out.sample(QByteArray("what=\"") + kRefusals[i] + '"', m_refusals[i]);

    // With no forced end ahead the whole family is left out, since a 0 would read as a moment in
    // 1970.
    if (gauges.nextForcedEnd) {
        out.family("velmora_agent_next_forced_end_seconds", "gauge",
            "Unix time at which the service will end a session that outlives its maximum session.");
        out.sample({}, *gauges.nextForcedEnd);
    }

    out.family("velmora_agent_start_time_seconds", "gauge", "Unix time at which the service started.");
    out.sample({}, m_startTime);

    out.family("velmora_agent_build_info", "gauge", "The service's version; always 1.");
    // The version is the one label value not fixed in this code, so it alone needs escaping.
    out.sample("version=\"" + labelValue(m_version) + '"', qint64(1));
    return out.text();
}

qint64 ServiceMetrics::unixSecondsOf(qint64 monotonicUs)
{
    const Clock& clock = Clock::instance();
    // Adds the distance from the monotonic clock's present to the wall clock's present. With the
    // wall clock at 1000000 ms, the monotonic clock at 2000 ms and a moment of 5000000 µs, that is
    // 1000000 + (5000 - 2000) = 1003000 ms, so 1003 s. A wall clock set anew shifts the result of
    // later calls.
    const qint64 unixMs
        = clock.currentDateTime().toMSecsSinceEpoch() + (monotonicUs / 1000 - clock.monotonicMSecs());
    return unixMs / 1000;
}

} // namespace agent::linux_platform
