#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

// Shows the limit warnings as desktop notifications
// (org.freedesktop.Notifications on the session bus): critical urgency, no
// expiry. Every call is asynchronous, so a bus without a notification server
// never stalls the GUI thread. Where no server answers (no session bus, no
// server, or an error), the fallback shows the text instead (the tray
// balloon). One notification per kind: a new one replaces the previous.
class DesktopNotifier : public QObject
{
    Q_OBJECT

public:
    enum Kind { Idle, Session, KindCount };
    using Fallback = std::function<void(const QString& summary, const QString& body)>;

    explicit DesktopNotifier(Fallback fallback, QObject* parent = nullptr);

    // The limit warnings, shown only when SESSION_NOTIFY is set (read at each
    // warning); otherwise they stay in the log. remainingSeconds counts from now.
    void warnIdle(double remainingSeconds);
    void warnSession(double remainingSeconds);
    // The user is active again: the idle warning no longer holds.
    void userActive();

    void show(Kind kind, const QString& summary, const QString& body);
    // Closes the notification of that kind, also one whose Notify is still on its way.
    void withdraw(Kind kind);

private:
    // Shows a warning whose body has %1 for the end time and %2 for the minutes left.
    void warn(Kind kind, double remainingSeconds, const QString& summary, const QString& body);
    void close(quint32 id);

    struct Shown
    {
        quint32 id = 0; // the server's id; 0 while none is open
        bool pending = false; // a Notify call is waiting for its answer
        bool withdrawn = false; // withdraw() came while it was pending
    };

    Fallback m_fallback;
    std::optional<QDBusConnection> m_bus;
    Shown m_shown[KindCount];
};
