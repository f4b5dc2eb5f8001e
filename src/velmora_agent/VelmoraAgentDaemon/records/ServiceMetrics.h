#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <array>
#include <optional>

namespace agent::linux_platform {

// The figures the service publishes for the fleet's monitoring: counters of
// what happened since this process started and the gauges of the moment,
// rendered in Prometheus' text exposition format. Counters live as long as
// the process: a reload (SIGHUP) keeps them, a restart starts them from 0,
// and the start time published beside them lets rates see the difference.
// No user name ever becomes a label: the fleet's view must not list who is
// logged in where.
class ServiceMetrics : public QObject
{
    Q_OBJECT

public:
    enum class ForcedEnd { BackstopMax, BackstopIdle, Admin, Schedule, BackstopLocked, Count };
    enum class Message { Sent, Delivered, Confirmed, Count };
    enum class Refusal { Control, Login, Connection, Count };
    enum class ExtensionBy { User, Admin, Count };

    // What the service sees at the moment of a write.
    struct Gauges
    {
        int withAgent = 0; // connected tray agents that announced a login
        int withoutAgent = 0; // governed logind sessions without an agent
        // Unix seconds of the soonest forced end of a logind session (the listing's); none when none has one.
        std::optional<qint64> nextForcedEnd;
        int held = 0; // governed sessions whose idle end an idle inhibitor holds off
        // withAgent by the state its agent reported (or logind's lock).
        int active = 0;
        int idle = 0;
        int locked = 0;
    };

    // startTime: Unix seconds at which the service started.
    ServiceMetrics(const QString& version, qint64 startTime, QObject* parent = nullptr);

    void countForcedEnds(ForcedEnd reason, int sessions = 1);
    void countMessages(Message state, int sessions);
    void countExtension(ExtensionBy by, bool granted);
    void countRefusal(Refusal what);
    // Something a gauge shows may have changed.
    void touch() { Q_EMIT changed(); }

    quint64 forcedEnds(ForcedEnd reason) const { return m_forcedEnds[std::size_t(reason)]; }

    QByteArray exposition(const Gauges& gauges) const;

    // The Unix seconds of a moment given on the monotonic clock (µs), read
    // against the wall clock of agent::Clock.
    static qint64 unixSecondsOf(qint64 monotonicUs);

Q_SIGNALS:
    // A counter grew or a gauge may have moved: the file is due for a write.
    void changed();

private:
    template <typename E> using Counters = std::array<quint64, std::size_t(E::Count)>;

    const QString m_version;
    const qint64 m_startTime;
    Counters<ForcedEnd> m_forcedEnds {};
    Counters<Message> m_messages {};
    Counters<Refusal> m_refusals {};
    // [by][granted]
    std::array<std::array<quint64, 2>, std::size_t(ExtensionBy::Count)> m_extensions {};
};

} // namespace agent::linux_platform
