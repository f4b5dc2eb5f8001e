// fake_logind: a stand-in for systemd-logind on a private bus, for tests.
//
//   fake_logind RECORD_FILE [--uid UID] [--no-session-by-pid] [--no-display]
//               [--idle-since SECONDS] [--fail-terminate] [--no-default-sessions]
//               [--shutdown-changes]
//
// Owns org.freedesktop.login1 on the bus in DBUS_SYSTEM_BUS_ADDRESS, prints
// "ready" on standard output once the name is owned, and runs until killed.
//
// Default sessions (object paths /org/freedesktop/login1/session/<id>), left
// out with --no-default-sessions:
//   c1  uid UID (default: our own real uid), seat0, x11   - the test user's desktop
//   c2  uid UID+1, seat0, x11                             - another user's desktop
//   c3  uid UID, no seat, tty, remote                     - the test user's ssh login
// They started when the fake did. Users /org/freedesktop/login1/user/_<uid>
// for UID and UID+1; User.Display of UID is c1 (with --no-display: none, i.e.
// ("", "/")).
//
// Manager: GetSessionByPID(pid) answers the session the pid or one of its
// ancestors was bound to (test control BindPid); otherwise c1 when the pid's
// real uid is UID (c2 for UID+1; pid 0 is the caller), else NoSessionForPID.
// With --no-session-by-pid it always fails, as for a systemd user service
// outside the session's scope. GetUser, GetSession, ListSessions -> a(susso),
// TerminateSession(id). Signals SessionNew and SessionRemoved (id, path).
// Session: Terminate(); SetIdleHint(b), allowed to the session's owner only
// (else AccessDenied), as logind does. A change of IdleHint or State (by
// SetIdleHint, SetIdle or SetProperty) emits PropertiesChanged on the
// session's object with the new values (InvalidateIdle: with the idle
// properties named as invalidated instead). Properties Id, Name, User, Seat, Type, Class, Active,
// Remote, State, Timestamp, TimestampMonotonic, IdleHint, IdleSinceHint,
// IdleSinceHintMonotonic. IdleHint is false unless --idle-since SECONDS makes
// c1 idle since SECONDS ago (or SetIdle says otherwise).
// Terminate and TerminateSession end the session: it is removed and
// SessionRemoved is emitted. --fail-terminate answers them with AccessDenied
// instead (the call is still recorded, the session stays).
//
// Inhibitors: Manager.Inhibit(s what, s who, s why, s mode) -> h, as logind's:
// the inhibitor (of the caller's uid and pid) lasts until every copy of the
// returned descriptor is closed. ListInhibitors -> a(ssssuu) (what, who, why,
// mode, uid, pid). Each change emits PropertiesChanged on the manager with
// BlockInhibited and DelayInhibited (logind itself only when the kinds
// change). Properties BlockInhibited, DelayInhibited on the manager (Get).
//
// Locking: Session.Lock() and Unlock(), Manager.LockSession(id) and
// UnlockSession(id) emit the signals Lock and Unlock on the session's object
// (a locker listening there locks the screen); they do not change the hint,
// as in logind, where the locker says it is locked: Session.SetLockedHint(b),
// allowed to the session's owner and root only, sets LockedHint and emits
// PropertiesChanged with it.
//
// The machine's scheduled shutdown, as logind has it (Manager):
// ScheduleShutdown(s type, t usec) ("reboot", "poweroff", ...; usec on
// CLOCK_REALTIME), CancelScheduledShutdown() -> b, SetWallMessage(s text,
// b enable); properties ScheduledShutdown (st) ("", 0 when none),
// WallMessage (s), EnableWallMessages (b), read with Get/GetAll on the
// manager; as in logind, a change of ScheduledShutdown emits no signal
// (the property is EmitsChangedSignal false there), unless --shutdown-changes
// asks for a PropertiesChanged on the manager's object with its new value.
// Recorded as the member's name.
//
// Test control, interface org.velmora.test.Logind at /org/freedesktop/login1
// (not recorded):
//   AddSession(s id, u uid, s name, s class, s type, u startedSecondsAgo) -> o
//       seat0, not remote, state "active"; emits SessionNew. An existing id
//       is replaced.
//   AddUnannouncedSession(s id, u uid, s name, s class, s type,
//       u startedSecondsAgo) -> o   as AddSession, without SessionNew (a
//       signal a listener missed); only ListSessions shows it
//   SetProperty(s id, s property, v value)   any session property, e.g.
//       Remote true and Seat ("", "/") for an ssh login, State "closing"
//   BindPid(u pid, s id)                     the pid and its descendants
//   SetIdle(s id, b idle, u sinceSecondsAgo)
//   InvalidateIdle(s id, b idle, u sinceSecondsAgo)   as SetIdle, but
//       PropertiesChanged carries no value: it names IdleHint, IdleSinceHint
//       and IdleSinceHintMonotonic as invalidated, as logind may
//   RemoveSession(s id)                      emits SessionRemoved
//   FailReads(s id, u count)                 the next count GetAll calls of
//       the session fail (org.freedesktop.DBus.Error.Failed), as a slow
//       logind's would
//   AddInhibitor(s what, s who, s why, s mode, u uid, u pid) -> u   an
//       inhibitor without a descriptor (another user's, a program's that
//       the test does not run); its number for RemoveInhibitor
//   RemoveInhibitor(u number)
//   SetLocked(s id, b locked)                LockedHint as SetLockedHint sets it,
//       for a session of another uid
//   Terminated() -> as                       ids ended by Terminate /
//       TerminateSession, in order (refused ones included)
//
// Record format: every logind call received (also failed ones) appends one
// line to RECORD_FILE, written and flushed at once:
//   GetSessionByPID <pid>        GetUser <uid>          GetSession <id>
//   ListSessions                 TerminateSession <id>
//   ListInhibitors               Inhibit <what> <mode>
//   Lock <session path>          Unlock <session path>
//   LockSession <id>             UnlockSession <id>
//   SetLockedHint <session path> <true|false>
//   Terminate <session path>     e.g. "Terminate /org/freedesktop/login1/session/c1"
//   Get <path> <property>        GetAll <path> <interface>
//   <member> <path>              any other call (answered UnknownMethod)
// A logoff of the test user's desktop is exactly one line
// "Terminate /org/freedesktop/login1/session/c1" or "TerminateSession c1".

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QSocketNotifier>
#include <QStringList>
#include <QTextStream>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

struct NamedPath // (so)
{
    QString name;
    QDBusObjectPath path;
};
struct UidPath // (uo)
{
    uint uid = 0;
    QDBusObjectPath path;
};
struct InhibitorEntry // (ssssuu)
{
    QString what;
    QString who;
    QString why;
    QString mode;
    uint uid = 0;
    uint pid = 0;
};
struct SessionEntry // (susso)
{
    QString id;
    uint uid = 0;
    QString user;
    QString seat;
    QDBusObjectPath path;
};
// The scheduled shutdown block -----------------------------------------
struct ShutdownSpec // (st)
{
    QString type;
    quint64 usec = 0;
};
Q_DECLARE_METATYPE(ShutdownSpec)
QDBusArgument& operator<<(QDBusArgument& a, const ShutdownSpec& v)
{
    a.beginStructure();
    a << v.type << v.usec;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, ShutdownSpec& v)
{
    a.beginStructure();
    a >> v.type >> v.usec;
    a.endStructure();
    return a;
}
// ----------------------------------------------------------------------

Q_DECLARE_METATYPE(NamedPath)
Q_DECLARE_METATYPE(UidPath)
Q_DECLARE_METATYPE(SessionEntry)
Q_DECLARE_METATYPE(InhibitorEntry)
Q_DECLARE_METATYPE(QList<InhibitorEntry>)
Q_DECLARE_METATYPE(QList<SessionEntry>)

QDBusArgument& operator<<(QDBusArgument& a, const NamedPath& v)
{
    a.beginStructure();
    a << v.name << v.path;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, NamedPath& v)
{
    a.beginStructure();
    a >> v.name >> v.path;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const UidPath& v)
{
    a.beginStructure();
    a << v.uid << v.path;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, UidPath& v)
{
    a.beginStructure();
    a >> v.uid >> v.path;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const InhibitorEntry& v)
{
    a.beginStructure();
    a << v.what << v.who << v.why << v.mode << v.uid << v.pid;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, InhibitorEntry& v)
{
    a.beginStructure();
    a >> v.what >> v.who >> v.why >> v.mode >> v.uid >> v.pid;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const SessionEntry& v)
{
    a.beginStructure();
    a << v.id << v.uid << v.user << v.seat << v.path;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, SessionEntry& v)
{
    a.beginStructure();
    a >> v.id >> v.uid >> v.user >> v.seat >> v.path;
    a.endStructure();
    return a;
}

namespace {

const QString kRoot = QStringLiteral("/org/freedesktop/login1");
const QString kSessionPrefix = QStringLiteral("/org/freedesktop/login1/session/");
const QString kUserPrefix = QStringLiteral("/org/freedesktop/login1/user/_");
const QString kManagerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kControlInterface = QStringLiteral("org.velmora.test.Logind");

quint64 nowUs(clockid_t clock)
{
    timespec ts {};
    clock_gettime(clock, &ts);
    return quint64(ts.tv_sec) * 1000000u + quint64(ts.tv_nsec) / 1000u;
}

quint64 microsecondsAgo(clockid_t clock, quint64 seconds)
{
    const quint64 now = nowUs(clock);
    return now > seconds * 1000000u ? now - seconds * 1000000u : 0;
}

// Fields of /proc/<pid>/status ("Uid:" real uid, "PPid:"); -1 when unreadable.
qint64 statusField(uint pid, const QByteArray& key)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // /proc files have no size: read them whole rather than testing atEnd().
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith(key)) {
            const QList<QByteArray> fields = line.mid(key.size()).simplified().split(' ');
            bool ok = false;
            const uint value = fields.value(0).toUInt(&ok);
            return ok ? qint64(value) : -1;
        }
    }
    return -1;
}

struct Session
{
    QString id;
    uint uid = 0;
    QString name;
    QString seat;
    QString type;
    QString sessionClass = QStringLiteral("user");
    bool remote = false;
    QString state = QStringLiteral("active");
    bool byUid = false; // found by GetSessionByPID from the pid's uid (the default c1, c2)
    quint64 startMonotonicUs = 0;
    quint64 startRealtimeUs = 0;
    bool idle = false;
    bool locked = false; // LockedHint
    quint64 idleSinceMonotonicUs = 0;
    quint64 idleSinceRealtimeUs = 0;
    QVariantMap overrides; // set by the test control's SetProperty
    QDBusObjectPath path() const { return QDBusObjectPath(kSessionPrefix + id); }
};

Session makeSession(const QString& id, uint uid, const QString& name, const QString& seat,
    const QString& type, quint64 startedSecondsAgo)
{
    Session s;
    s.id = id;
    s.uid = uid;
    s.name = name;
    s.seat = seat;
    s.type = type;
    s.startMonotonicUs = microsecondsAgo(CLOCK_MONOTONIC, startedSecondsAgo);
    s.startRealtimeUs = microsecondsAgo(CLOCK_REALTIME, startedSecondsAgo);
    return s;
}

class FakeLogind : public QDBusVirtualObject
{
public:
    QString recordFile;
    uint uid = ::getuid();
    bool sessionByPid = true;
    bool display = true;
    bool failTerminate = false;
    bool shutdownChanges = false; // signal ScheduledShutdown's changes (logind does not)
    QDBusConnection* bus = nullptr;
    QList<Session> sessions; // in creation order, as ListSessions answers
    // The scheduled shutdown block: what shutdown(8) sets through logind.
    ShutdownSpec scheduledShutdown;
    QString wallMessage;
    bool wallMessages = true;
    QHash<uint, QString> boundPids;
    QHash<QString, uint> failingReads; // by session id
    QStringList terminated;
    // Inhibitors by number; those taken with Inhibit end when their
    // descriptor's last copy closes (the notifier on the pipe's read end).
    struct Inhibitor
    {
        InhibitorEntry entry;
        int readFd = -1;
        QSocketNotifier* closed = nullptr;
    };
    QMap<uint, Inhibitor> inhibitors;
    uint nextInhibitor = 1;

    void addDefaultSessions(qint64 idleSince)
    {
        const QString own = QStringLiteral("user%1").arg(uid);
        Session c1
            = makeSession(QStringLiteral("c1"), uid, own, QStringLiteral("seat0"), QStringLiteral("x11"), 0);
        c1.byUid = true;
        if (idleSince >= 0)
            setIdle(c1, true, quint64(idleSince));
        Session c2 = makeSession(QStringLiteral("c2"), uid + 1, QStringLiteral("user%1").arg(uid + 1),
            QStringLiteral("seat0"), QStringLiteral("x11"), 0);
        c2.byUid = true;
        Session c3 = makeSession(QStringLiteral("c3"), uid, own, QString(), QStringLiteral("tty"), 0);
        c3.remote = true;
        sessions << c1 << c2 << c3;
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QDBusMessage reply
            = message.interface() == kControlInterface ? control(message) : answer(message, connection);
        connection.send(reply);
        return true;
    }

private:
    static void setIdle(Session& s, bool idle, quint64 sinceSecondsAgo)
    {
        s.idle = idle;
        s.idleSinceMonotonicUs = idle ? microsecondsAgo(CLOCK_MONOTONIC, sinceSecondsAgo) : 0;
        s.idleSinceRealtimeUs = idle ? microsecondsAgo(CLOCK_REALTIME, sinceSecondsAgo) : 0;
    }

    void record(const QString& line) const
    {
        QFile file(recordFile);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            file.write(line.toUtf8() + '\n');
            file.close();
        }
    }

    // PropertiesChanged of the session's idle hint and state, with their values.
    void emitChanged(const Session& s) const
    {
        const QVariantMap all = sessionProperties(s);
        QVariantMap changed;
        for (const char* name : { "IdleHint", "IdleSinceHint", "IdleSinceHintMonotonic", "State" })
            changed[QLatin1String(name)] = all.value(QLatin1String(name));
        QDBusMessage signal = QDBusMessage::createSignal(s.path().path(),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
        signal << QStringLiteral("org.freedesktop.login1.Session") << changed << QStringList();
        bus->send(signal);
    }

    // PropertiesChanged that names the idle properties without their values.
    void emitIdleInvalidated(const Session& s) const
    {
        QDBusMessage signal = QDBusMessage::createSignal(s.path().path(),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
        signal << QStringLiteral("org.freedesktop.login1.Session") << QVariantMap()
               << QStringList { QStringLiteral("IdleHint"), QStringLiteral("IdleSinceHint"),
                      QStringLiteral("IdleSinceHintMonotonic") };
        bus->send(signal);
    }

    // The scheduled shutdown block: the manager's properties and methods.
    QVariantMap shutdownProperties() const
    {
        return { { QStringLiteral("ScheduledShutdown"), QVariant::fromValue(scheduledShutdown) },
            { QStringLiteral("WallMessage"), wallMessage },
            { QStringLiteral("EnableWallMessages"), wallMessages } };
    }

    // Every property of the manager: the inhibitors' and the shutdown's.
    QVariantMap managerProperties() const
    {
        QVariantMap props = inhibitorProperties();
        props.insert(shutdownProperties());
        return props;
    }

    void emitShutdownChanged() const
    {
        if (!shutdownChanges)
            return;
        QDBusMessage signal = QDBusMessage::createSignal(
            kRoot, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
        signal << kManagerInterface
               << QVariantMap { { QStringLiteral("ScheduledShutdown"),
                      QVariant::fromValue(scheduledShutdown) } }
               << QStringList();
        bus->send(signal);
    }

    std::optional<QDBusMessage> answerShutdown(const QDBusMessage& m)
    {
        const QString member = m.member();
        const QVariantList a = m.arguments();
        if (m.path() != kRoot)
            return std::nullopt;
        if (m.interface() == QLatin1String("org.freedesktop.DBus.Properties") && !a.isEmpty()
            && a.at(0).toString() == kManagerInterface) {
            const QVariantMap props = managerProperties();
            if (member == QLatin1String("GetAll")) {
                record(QStringLiteral("GetAll %1 %2").arg(kRoot, kManagerInterface));
                return m.createReply(QVariant::fromValue(props));
            }
            if (member == QLatin1String("Get") && a.size() == 2 && props.contains(a.at(1).toString())) {
                record(QStringLiteral("Get %1 %2").arg(kRoot, a.at(1).toString()));
                return m.createReply(QVariant::fromValue(QDBusVariant(props.value(a.at(1).toString()))));
            }
            return std::nullopt;
        }
        if (m.interface() != kManagerInterface)
            return std::nullopt;
        if (member == QLatin1String("ScheduleShutdown") && a.size() == 2) {
            record(member);
            scheduledShutdown = ShutdownSpec { a.at(0).toString(), a.at(1).toULongLong() };
            emitShutdownChanged();
            return m.createReply();
        }
        if (member == QLatin1String("CancelScheduledShutdown")) {
            record(member);
            const bool was = scheduledShutdown.usec > 0;
            scheduledShutdown = ShutdownSpec {};
            if (was)
                emitShutdownChanged();
            return m.createReply(was);
        }
        if (member == QLatin1String("SetWallMessage") && a.size() == 2) {
            record(member);
            wallMessage = a.at(0).toString();
            wallMessages = a.at(1).toBool();
            return m.createReply();
        }
        return std::nullopt;
    }

    void emitSignal(const QString& member, const Session& s) const
    {
        QDBusMessage signal = QDBusMessage::createSignal(kRoot, kManagerInterface, member);
        signal << s.id << QVariant::fromValue(s.path());
        bus->send(signal);
    }

    int indexOf(const QString& id) const
    {
        for (int i = 0; i < sessions.size(); ++i)
            if (sessions.at(i).id == id)
                return i;
        return -1;
    }

    std::optional<Session> sessionAt(const QString& path) const
    {
        for (const Session& s : sessions)
            if (s.path().path() == path)
                return s;
        return std::nullopt;
    }

    void removeSession(const QString& id)
    {
        const int i = indexOf(id);
        if (i < 0)
            return;
        const Session s = sessions.takeAt(i);
        emitSignal(QStringLiteral("SessionRemoved"), s);
    }

    QVariantMap sessionProperties(const Session& s) const
    {
        QVariantMap p;
        p[QStringLiteral("Id")] = s.id;
        p[QStringLiteral("Name")] = s.name;
        p[QStringLiteral("User")]
            = QVariant::fromValue(UidPath { s.uid, QDBusObjectPath(kUserPrefix + QString::number(s.uid)) });
        p[QStringLiteral("Seat")] = QVariant::fromValue(NamedPath { s.seat,
            QDBusObjectPath(
                s.seat.isEmpty() ? QStringLiteral("/") : kRoot + QStringLiteral("/seat/") + s.seat) });
        p[QStringLiteral("Type")] = s.type;
        p[QStringLiteral("Class")] = s.sessionClass;
        p[QStringLiteral("Active")] = s.state == QLatin1String("active");
        p[QStringLiteral("Remote")] = s.remote;
        p[QStringLiteral("State")] = s.state;
        p[QStringLiteral("Timestamp")] = QVariant::fromValue(s.startRealtimeUs);
        p[QStringLiteral("TimestampMonotonic")] = QVariant::fromValue(s.startMonotonicUs);
        p[QStringLiteral("IdleHint")] = s.idle;
        p[QStringLiteral("IdleSinceHint")] = QVariant::fromValue(s.idleSinceRealtimeUs);
        p[QStringLiteral("IdleSinceHintMonotonic")] = QVariant::fromValue(s.idleSinceMonotonicUs);
        p[QStringLiteral("LockedHint")] = s.locked;
        for (auto it = s.overrides.cbegin(); it != s.overrides.cend(); ++it)
            p[it.key()] = it.value();
        return p;
    }

    QVariantMap userProperties(uint userUid) const
    {
        QVariantMap p;
        p[QStringLiteral("UID")] = userUid;
        p[QStringLiteral("Name")] = QStringLiteral("user%1").arg(userUid);
        const bool hasDisplay = display && userUid == uid && indexOf(QStringLiteral("c1")) >= 0;
        p[QStringLiteral("Display")] = QVariant::fromValue(hasDisplay
                ? NamedPath { QStringLiteral("c1"), QDBusObjectPath(kSessionPrefix + QStringLiteral("c1")) }
                : NamedPath { QString(), QDBusObjectPath(QStringLiteral("/")) });
        return p;
    }

    bool knownUser(uint userUid) const
    {
        for (const Session& s : sessions)
            if (s.uid == userUid)
                return true;
        return false;
    }

    // Properties of the session or user at path; nothing for an unknown object.
    std::optional<QVariantMap> propertiesOf(const QString& path) const
    {
        if (path == kRoot)
            return managerProperties();
        if (const auto s = sessionAt(path))
            return sessionProperties(*s);
        if (path.startsWith(kUserPrefix)) {
            bool ok = false;
            const uint userUid = path.mid(kUserPrefix.size()).toUInt(&ok);
            if (ok && knownUser(userUid))
                return userProperties(userUid);
        }
        return std::nullopt;
    }

    // The session of a pid: a binding of the pid or of its nearest bound
    // ancestor, else (default sessions only) the seated session of its uid.
    std::optional<Session> sessionOfPid(uint pid) const
    {
        for (qint64 p = pid; p > 0; p = statusField(uint(p), "PPid:")) {
            const auto bound = boundPids.constFind(uint(p));
            if (bound != boundPids.cend()) {
                const int i = indexOf(*bound);
                if (i >= 0)
                    return sessions.at(i);
                return std::nullopt;
            }
        }
        const qint64 pidUid = statusField(pid, "Uid:");
        for (const Session& s : sessions)
            if (s.byUid && qint64(s.uid) == pidUid)
                return s;
        return std::nullopt;
    }

    QDBusMessage answer(const QDBusMessage& m, const QDBusConnection& connection)
    {
        const QString member = m.member();
        const QVariantList args = m.arguments();
        const QString path = m.path();

        if (const std::optional<QDBusMessage> reply = answerShutdown(m))
            return *reply;
        if (m.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
            const auto props = propertiesOf(path);
            if (member == QLatin1String("Get") && args.size() == 2) {
                record(QStringLiteral("Get %1 %2").arg(path, args.at(1).toString()));
                if (!props || !props->contains(args.at(1).toString()))
                    return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                        QStringLiteral("no such property"));
                return m.createReply(QVariant::fromValue(QDBusVariant(props->value(args.at(1).toString()))));
            }
            if (member == QLatin1String("GetAll") && args.size() == 1) {
                record(QStringLiteral("GetAll %1 %2").arg(path, args.at(0).toString()));
                const auto failing = props ? failingReads.find(props->value(QStringLiteral("Id")).toString())
                                           : failingReads.end();
                if (failing != failingReads.end() && *failing > 0) {
                    --*failing;
                    return m.createErrorReply(
                        QStringLiteral("org.freedesktop.DBus.Error.Failed"), QStringLiteral("read failed"));
                }
                if (!props)
                    return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
                        QStringLiteral("no such object"));
                return m.createReply(QVariant::fromValue(*props));
            }
        }

        if (const std::optional<QDBusMessage> reply = lockCall(m, connection))
            return *reply;

        if (path == kRoot && m.interface() == kManagerInterface
            && (member == QLatin1String("Inhibit") || member == QLatin1String("ListInhibitors")))
            return inhibitCall(m, connection);

        if (path == kRoot && m.interface() == kManagerInterface) {
            if (member == QLatin1String("GetSessionByPID") && args.size() == 1) {
                uint pid = args.at(0).toUInt();
                record(QStringLiteral("GetSessionByPID %1").arg(pid));
                if (pid == 0)
                    pid = connection.interface()->servicePid(m.service()).value();
                if (sessionByPid)
                    if (const auto s = sessionOfPid(pid))
                        return m.createReply(QVariant::fromValue(s->path()));
                return m.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSessionForPID"),
                    QStringLiteral("PID %1 does not belong to any known session").arg(pid));
            }
            if (member == QLatin1String("GetUser") && args.size() == 1) {
                const uint userUid = args.at(0).toUInt();
                record(QStringLiteral("GetUser %1").arg(userUid));
                if (!knownUser(userUid))
                    return m.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSuchUser"),
                        QStringLiteral("User ID %1 is not logged in").arg(userUid));
                return m.createReply(
                    QVariant::fromValue(QDBusObjectPath(kUserPrefix + QString::number(userUid))));
            }
            if (member == QLatin1String("GetSession") && args.size() == 1) {
                const QString id = args.at(0).toString();
                record(QStringLiteral("GetSession %1").arg(id));
                if (const auto s = sessionAt(kSessionPrefix + id))
                    return m.createReply(QVariant::fromValue(s->path()));
                return m.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSuchSession"),
                    QStringLiteral("No session '%1' known").arg(id));
            }
            if (member == QLatin1String("ListSessions")) {
                record(QStringLiteral("ListSessions"));
                QList<SessionEntry> list;
                for (const Session& s : sessions)
                    list << SessionEntry { s.id, s.uid, s.name, s.seat, s.path() };
                return m.createReply(QVariant::fromValue(list));
            }
            if (member == QLatin1String("TerminateSession") && args.size() == 1) {
                const QString id = args.at(0).toString();
                record(QStringLiteral("TerminateSession %1").arg(id));
                return terminate(m, id);
            }
        }

        if (m.interface() == QLatin1String("org.freedesktop.login1.Session")
            && member == QLatin1String("SetIdleHint") && args.size() == 1) {
            record(QStringLiteral("SetIdleHint %1 %2").arg(path, args.at(0).toString()));
            const int i = sessionAt(path) ? indexOf(sessionAt(path)->id) : -1;
            if (i < 0)
                return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
                    QStringLiteral("no such object"));
            const uint caller = connection.interface()->serviceUid(m.service()).value();
            if (caller != sessions.at(i).uid)
                return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                    QStringLiteral("Only the session's owner may set its idle hint"));
            setIdle(sessions[i], args.at(0).toBool(), 0);
            emitChanged(sessions.at(i));
            return m.createReply();
        }

        if (m.interface() == QLatin1String("org.freedesktop.login1.Session")
            && member == QLatin1String("Terminate")) {
            record(QStringLiteral("Terminate %1").arg(path));
            const auto s = sessionAt(path);
            return terminate(m, s ? s->id : QString());
        }

        record(QStringLiteral("%1 %2").arg(member, path));
        return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
            QStringLiteral("fake_logind does not implement %1.%2").arg(m.interface(), member));
    }

    // Locking ----------------------------------------------------------------

    void emitLockSignal(const Session& s, bool lock) const
    {
        bus->send(
            QDBusMessage::createSignal(s.path().path(), QStringLiteral("org.freedesktop.login1.Session"),
                lock ? QStringLiteral("Lock") : QStringLiteral("Unlock")));
    }

    void setLocked(Session& s, bool locked) const
    {
        s.locked = locked;
        QDBusMessage signal = QDBusMessage::createSignal(s.path().path(),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
        signal << QStringLiteral("org.freedesktop.login1.Session")
               << QVariantMap { { QStringLiteral("LockedHint"), locked } } << QStringList();
        bus->send(signal);
    }

    // Lock, Unlock, LockSession, UnlockSession and SetLockedHint; nothing for other calls.
    std::optional<QDBusMessage> lockCall(const QDBusMessage& m, const QDBusConnection& connection)
    {
        const QString member = m.member();
        const QVariantList args = m.arguments();
        const bool onManager = m.path() == kRoot && m.interface() == kManagerInterface
            && (member == QLatin1String("LockSession") || member == QLatin1String("UnlockSession"))
            && args.size() == 1;
        const bool onSession = m.interface() == QLatin1String("org.freedesktop.login1.Session")
            && (member == QLatin1String("Lock") || member == QLatin1String("Unlock")
                || (member == QLatin1String("SetLockedHint") && args.size() == 1));
        if (!onManager && !onSession)
            return std::nullopt;
        record(onManager ? QStringLiteral("%1 %2").arg(member, args.at(0).toString())
                : member == QLatin1String("SetLockedHint")
                ? QStringLiteral("%1 %2 %3")
                      .arg(member, m.path(),
                          args.at(0).toBool() ? QStringLiteral("true") : QStringLiteral("false"))
                : QStringLiteral("%1 %2").arg(member, m.path()));
        const auto found
            = onManager ? sessionAt(kSessionPrefix + args.at(0).toString()) : sessionAt(m.path());
        const int i = found ? indexOf(found->id) : -1;
        if (i < 0)
            return m.createErrorReply(
                QStringLiteral("org.freedesktop.login1.NoSuchSession"), QStringLiteral("No such session"));
        if (member == QLatin1String("SetLockedHint")) {
            const uint caller = connection.interface()->serviceUid(m.service()).value();
            // As logind: the owner, or root (a locker started by the system).
            if (caller != 0 && caller != sessions.at(i).uid)
                return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                    QStringLiteral("Only the session's owner may set its locked hint"));
            setLocked(sessions[i], args.at(0).toBool());
            return m.createReply();
        }
        emitLockSignal(sessions.at(i), member.startsWith(QLatin1String("Lock")));
        return m.createReply();
    }

    // Inhibitors ------------------------------------------------------------

    // The kinds held, colon-separated, of one mode (BlockInhibited, DelayInhibited).
    QString inhibitedKinds(const QString& mode) const
    {
        QStringList kinds;
        for (const Inhibitor& inhibitor : inhibitors) {
            if (inhibitor.entry.mode != mode)
                continue;
            for (const QString& kind : inhibitor.entry.what.split(QLatin1Char(':'), Qt::SkipEmptyParts))
                if (!kinds.contains(kind))
                    kinds << kind;
        }
        return kinds.join(QLatin1Char(':'));
    }

    QVariantMap inhibitorProperties() const
    {
        return { { QStringLiteral("BlockInhibited"), inhibitedKinds(QStringLiteral("block")) },
            { QStringLiteral("DelayInhibited"), inhibitedKinds(QStringLiteral("delay")) } };
    }

    void emitInhibitorsChanged() const
    {
        QDBusMessage signal = QDBusMessage::createSignal(
            kRoot, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
        signal << kManagerInterface << inhibitorProperties() << QStringList();
        bus->send(signal);
    }

    uint addInhibitor(const InhibitorEntry& entry, int readFd)
    {
        const uint number = nextInhibitor++;
        Inhibitor& inhibitor = inhibitors[number];
        inhibitor.entry = entry;
        inhibitor.readFd = readFd;
        if (readFd >= 0) {
            // The write end's last copy closed: the read end sees its end.
            inhibitor.closed = new QSocketNotifier(readFd, QSocketNotifier::Read);
            QObject::connect(inhibitor.closed, &QSocketNotifier::activated, inhibitor.closed,
                [this, number] { removeInhibitor(number); });
        }
        emitInhibitorsChanged();
        return number;
    }

    void removeInhibitor(uint number)
    {
        const auto it = inhibitors.find(number);
        if (it == inhibitors.end())
            return;
        if (it->closed)
            it->closed->deleteLater();
        if (it->readFd >= 0)
            ::close(it->readFd);
        inhibitors.erase(it);
        emitInhibitorsChanged();
    }

    QDBusMessage inhibitCall(const QDBusMessage& m, const QDBusConnection& connection)
    {
        const QVariantList args = m.arguments();
        if (m.member() == QLatin1String("ListInhibitors")) {
            record(QStringLiteral("ListInhibitors"));
            QList<InhibitorEntry> list;
            for (const Inhibitor& inhibitor : inhibitors)
                list << inhibitor.entry;
            return m.createReply(QVariant::fromValue(list));
        }
        if (args.size() != 4)
            return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                QStringLiteral("Inhibit takes what, who, why and mode"));
        InhibitorEntry entry { args.at(0).toString(), args.at(1).toString(), args.at(2).toString(),
            args.at(3).toString(), connection.interface()->serviceUid(m.service()).value(),
            connection.interface()->servicePid(m.service()).value() };
        record(QStringLiteral("Inhibit %1 %2").arg(entry.what, entry.mode));
        if (entry.what.isEmpty()
            || (entry.mode != QLatin1String("block") && entry.mode != QLatin1String("delay")))
            return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                QStringLiteral("Invalid what or mode"));
        int fds[2] = { -1, -1 };
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return m.createErrorReply(
                QStringLiteral("org.freedesktop.DBus.Error.Failed"), QStringLiteral("no pipe"));
        addInhibitor(entry, fds[0]);
        // The bus sends a copy; ours closes with the descriptor object.
        const QDBusUnixFileDescriptor handed(fds[1]);
        ::close(fds[1]);
        return m.createReply(QVariant::fromValue(handed));
    }

    QDBusMessage terminate(const QDBusMessage& m, const QString& id)
    {
        if (id.isEmpty() || indexOf(id) < 0)
            return m.createErrorReply(
                QStringLiteral("org.freedesktop.login1.NoSuchSession"), QStringLiteral("No such session"));
        terminated << id;
        if (failTerminate)
            return m.createErrorReply(
                QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), QStringLiteral("Access denied"));
        removeSession(id);
        return m.createReply();
    }

    QDBusMessage control(const QDBusMessage& m)
    {
        const QString member = m.member();
        const QVariantList a = m.arguments();
        const auto unknownSession = [&m](const QString& id) {
            return m.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSuchSession"),
                QStringLiteral("No session '%1'").arg(id));
        };
        const bool unannounced = member == QLatin1String("AddUnannouncedSession");
        if ((member == QLatin1String("AddSession") || unannounced) && a.size() == 6) {
            Session s = makeSession(a.at(0).toString(), a.at(1).toUInt(), a.at(2).toString(),
                QStringLiteral("seat0"), a.at(4).toString(), a.at(5).toUInt());
            s.sessionClass = a.at(3).toString();
            const int i = indexOf(s.id);
            if (i >= 0)
                sessions.replace(i, s);
            else
                sessions << s;
            if (!unannounced)
                emitSignal(QStringLiteral("SessionNew"), s);
            return m.createReply(QVariant::fromValue(s.path()));
        }
        if (member == QLatin1String("SetProperty") && a.size() == 3) {
            const int i = indexOf(a.at(0).toString());
            if (i < 0)
                return unknownSession(a.at(0).toString());
            Session& s = sessions[i];
            const QString name = a.at(1).toString();
            const QVariant value = a.at(2).value<QDBusVariant>().variant();
            // The fields that other answers use too; anything else is only a property.
            if (name == QLatin1String("Remote"))
                s.remote = value.toBool();
            else if (name == QLatin1String("State"))
                s.state = value.toString();
            else if (name == QLatin1String("Type"))
                s.type = value.toString();
            else if (name == QLatin1String("Class"))
                s.sessionClass = value.toString();
            else if (name == QLatin1String("Name"))
                s.name = value.toString();
            else if (name == QLatin1String("Seat") && value.canConvert<QDBusArgument>())
                s.seat = qdbus_cast<NamedPath>(value).name;
            else if (name == QLatin1String("Seat"))
                s.seat = value.toString();
            else
                s.overrides[name] = value;
            if (name == QLatin1String("State"))
                emitChanged(s);
            return m.createReply();
        }
        if (member == QLatin1String("BindPid") && a.size() == 2) {
            boundPids[a.at(0).toUInt()] = a.at(1).toString();
            return m.createReply();
        }
        const bool invalidate = member == QLatin1String("InvalidateIdle");
        if ((member == QLatin1String("SetIdle") || invalidate) && a.size() == 3) {
            const int i = indexOf(a.at(0).toString());
            if (i < 0)
                return unknownSession(a.at(0).toString());
            setIdle(sessions[i], a.at(1).toBool(), a.at(2).toUInt());
            if (invalidate)
                emitIdleInvalidated(sessions.at(i));
            else
                emitChanged(sessions.at(i));
            return m.createReply();
        }
        if (member == QLatin1String("RemoveSession") && a.size() == 1) {
            if (indexOf(a.at(0).toString()) < 0)
                return unknownSession(a.at(0).toString());
            removeSession(a.at(0).toString());
            return m.createReply();
        }
        if (member == QLatin1String("FailReads") && a.size() == 2) {
            if (indexOf(a.at(0).toString()) < 0)
                return unknownSession(a.at(0).toString());
            failingReads[a.at(0).toString()] = a.at(1).toUInt();
            return m.createReply();
        }
        if (member == QLatin1String("AddInhibitor") && a.size() == 6) {
            const InhibitorEntry entry { a.at(0).toString(), a.at(1).toString(), a.at(2).toString(),
                a.at(3).toString(), a.at(4).toUInt(), a.at(5).toUInt() };
            return m.createReply(addInhibitor(entry, -1));
        }
        if (member == QLatin1String("SetLocked") && a.size() == 2) {
            const int i = indexOf(a.at(0).toString());
            if (i < 0)
                return unknownSession(a.at(0).toString());
            setLocked(sessions[i], a.at(1).toBool());
            return m.createReply();
        }
        if (member == QLatin1String("RemoveInhibitor") && a.size() == 1) {
            removeInhibitor(a.at(0).toUInt());
            return m.createReply();
        }
        if (member == QLatin1String("Terminated"))
            return m.createReply(terminated);
        return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
            QStringLiteral("no control call %1 with these arguments").arg(member));
    }
};

int usage()
{
    std::fprintf(stderr,
        "usage: fake_logind RECORD_FILE [--uid UID] [--no-session-by-pid] [--no-display] "
        "[--idle-since SECONDS] [--fail-terminate] [--no-default-sessions] [--shutdown-changes]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qDBusRegisterMetaType<NamedPath>();
    qDBusRegisterMetaType<ShutdownSpec>();
    qDBusRegisterMetaType<UidPath>();
    qDBusRegisterMetaType<SessionEntry>();
    qDBusRegisterMetaType<QList<SessionEntry>>();
    qDBusRegisterMetaType<InhibitorEntry>();
    qDBusRegisterMetaType<QList<InhibitorEntry>>();

    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty() || args.first().startsWith(QLatin1Char('-')))
        return usage();
    FakeLogind logind;
    logind.recordFile = args.first();
    qint64 idleSince = -1; // seconds ago, -1: not idle
    bool defaultSessions = true;
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args.at(i);
        bool ok = true;
        if (a == QLatin1String("--uid") && i + 1 < args.size())
            logind.uid = args.at(++i).toUInt(&ok);
        else if (a == QLatin1String("--idle-since") && i + 1 < args.size())
            idleSince = args.at(++i).toLongLong(&ok);
        else if (a == QLatin1String("--no-session-by-pid"))
            logind.sessionByPid = false;
        else if (a == QLatin1String("--no-display"))
            logind.display = false;
        else if (a == QLatin1String("--fail-terminate"))
            logind.failTerminate = true;
        else if (a == QLatin1String("--no-default-sessions"))
            defaultSessions = false;
        else if (a == QLatin1String("--shutdown-changes"))
            logind.shutdownChanges = true;
        else
            ok = false;
        if (!ok)
            return usage();
    }

    if (defaultSessions)
        logind.addDefaultSessions(idleSince);

    QDBusConnection bus = QDBusConnection::systemBus();
    logind.bus = &bus;
    if (!bus.isConnected()) {
        std::fprintf(stderr, "fake_logind: no bus at DBUS_SYSTEM_BUS_ADDRESS: %s\n",
            qPrintable(bus.lastError().message()));
        return 1;
    }
    if (!bus.registerVirtualObject(kRoot, &logind, QDBusConnection::SubPath)
        || !bus.registerService(QStringLiteral("org.freedesktop.login1"))) {
        std::fprintf(stderr, "fake_logind: cannot own org.freedesktop.login1: %s\n",
            qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
