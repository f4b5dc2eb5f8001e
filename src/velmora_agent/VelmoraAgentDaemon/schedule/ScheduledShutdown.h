#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <optional>

class QDBusMessage;

namespace agent::linux_platform {

class PlannedLogoffs;

// The machine's own scheduled shutdown as logind keeps it (the Manager's
// ScheduledShutdown property, which `shutdown -r +15 "…"` and `shutdown -c`
// set), followed as a planned logoff of everyone: its stages, the wall
// message as the admin's words, a cancel told to the users. logind does not
// signal changes of this property, so it is read at start and again every
// poll interval (one call for the whole machine), and at a PropertiesChanged
// where a logind sends one; asynchronous calls only. A dry run ("dry-reboot",
// `shutdown -k`) shuts nothing down, so it logs nobody off. Nologin is
// systemd's, which writes its own.
class ScheduledShutdown : public QObject
{
    Q_OBJECT

public:
    // A (kind, time) as logind gives it; kind empty or time 0: none.
    struct Scheduled
    {
        QString kind;
        qint64 usec = 0; // CLOCK_REALTIME, µs
    };

    ScheduledShutdown(
        PlannedLogoffs& planned, const QList<qint64>& stages, int pollMs, QObject* parent = nullptr);

    void start();

    // What logind's answer holds; nothing for an error or another shape.
    static std::optional<Scheduled> scheduledOf(const QVariant& value);

private Q_SLOTS:
    void onManagerChanged(const QDBusMessage& message);

private:
    void read();
    // The wall message is read, then the plan follows what logind says.
    void follow(const Scheduled& scheduled);

    PlannedLogoffs& m_planned;
    const QList<qint64> m_stages;
    QTimer m_poll;
    // What was followed last; a poll that reads the same again changes nothing.
    std::optional<Scheduled> m_followed;
    // Counts what logind said; an answer to a call made before the last of
    // it is stale (a cancel that came while the wall message was read).
    quint64 m_changes = 0;
};

} // namespace agent::linux_platform
