#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>

class QDBusMessage;

namespace agent::linux_platform {

class PlannedLogoffs;

// The machine's own scheduled shutdown as logind keeps it (the Manager's
// ScheduledShutdown property, which `shutdown -r +15 "…"` and `shutdown -c`
// set, and its PropertiesChanged), followed as a planned logoff of everyone:
// its stages, the wall message as the admin's words, a cancel told to the
// users. Read once at start and at each change; asynchronous calls only.
// Nologin is systemd's, which writes its own.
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

    ScheduledShutdown(PlannedLogoffs& planned, const QList<qint64>& stages, QObject* parent = nullptr);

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
    // Counts what logind said; an answer to a call made before the last of
    // it is stale (a cancel that came while the wall message was read).
    quint64 m_changes = 0;
};

} // namespace agent::linux_platform
