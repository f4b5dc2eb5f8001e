#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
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
    enum Kind { Idle, Session, Notice, Locked, KindCount };
    using Fallback = std::function<void(const QString& summary, const QString& body)>;

    explicit DesktopNotifier(Fallback fallback, QObject* parent = nullptr);

    // The limit warnings, shown only when SESSION_NOTIFY is set (read at each
    // warning); otherwise they stay in the log. remainingSeconds counts from now.
    void warnIdle(double remainingSeconds);
    void warnSession(double remainingSeconds);
    // The locked limit's stages: the notification stays after the unlock,
    // for a locker that hides notifications while the screen is locked.
    void warnLocked(double remainingSeconds);
    // The session's end moved (more time was given): a session warning still
    // on screen is replaced by one with the new end and the offer now in force.
    void sessionEndMoved(double remainingSeconds);
    // The user is active again: the idle warning no longer holds.
    void userActive();
    // Where the service offers more time: the session warnings carry the
    // action "extend" ("N more minutes"); left 0 or seconds 0 offers none.
    void offerExtension(qint64 seconds, qint64 left);
    // A notice the user should see (the service refused more time); shown
    // only when SESSION_NOTIFY is set, like the warnings.
    void notice(const QString& summary, const QString& body);
    // The label of the extension action and button: "N more minutes".
    static QString extensionLabel(qint64 seconds);

Q_SIGNALS:
    // The user chose the "extend" action of a session warning.
    void extensionRequested();

public:
    void show(Kind kind, const QString& summary, const QString& body);
    // Closes the notification of that kind, also one whose Notify is still on its way.
    void withdraw(Kind kind);

private:
    // Shows a warning whose body has %1 for the end time and %2 for the minutes left.
    void warn(Kind kind, double remainingSeconds, const QString& summary, const QString& body);
    void close(quint32 id);
    QStringList actionsFor(Kind kind) const;
    // Listens for the server's ActionInvoked once the bus is known.
    void listen();

private Q_SLOTS:
    void onActionInvoked(quint32 id, const QString& action);
    // The server closed one (the user, or its own expiry): not ours to replace any more.
    void onClosed(quint32 id, quint32 reason);

private:
    struct Shown
    {
        quint32 id = 0; // the server's id; 0 while none is open
        bool pending = false; // a Notify call is waiting for its answer
        bool withdrawn = false; // withdraw() came while it was pending
    };

    Fallback m_fallback;
    std::optional<QDBusConnection> m_bus;
    Shown m_shown[KindCount];
    qint64 m_extendSeconds = 0;
    bool m_listening = false;
};
