// fake_logind: a stand-in for systemd-logind on a private bus, for tests.
//
//   fake_logind RECORD_FILE [--uid UID] [--no-session-by-pid] [--no-display]
//               [--idle-since SECONDS] [--fail-terminate]
//
// Owns org.freedesktop.login1 on the bus in DBUS_SYSTEM_BUS_ADDRESS, prints
// "ready" on standard output once the name is owned, and runs until killed.
//
// Sessions (object paths /org/freedesktop/login1/session/<id>):
//   c1  uid UID (default: our own real uid), seat0, x11   - the test user's desktop
//   c2  uid UID+1, seat0, x11                             - another user's desktop
//   c3  uid UID, no seat, tty                             - the test user's ssh login
// Users /org/freedesktop/login1/user/_<uid> for UID and UID+1; User.Display of
// UID is c1 (with --no-display: none, i.e. ("", "/")).
//
// Manager: GetSessionByPID(pid) answers c1 when the pid's real uid is UID
// (c2 for UID+1; pid 0 is the caller), else NoSessionForPID; with
// --no-session-by-pid it always fails, as for a systemd user service outside
// the session's scope. GetUser, GetSession, ListSessions, TerminateSession.
// Session: Terminate(); properties Id, Name, User, Seat, Type, Class, Active,
// Remote, IdleHint, IdleSinceHint, IdleSinceHintMonotonic. IdleHint is false
// unless --idle-since SECONDS makes c1 idle since SECONDS ago.
// --fail-terminate answers Terminate and TerminateSession with AccessDenied
// (the call is still recorded).
//
// Record format: every call received (also failed ones) appends one line to
// RECORD_FILE, written and flushed at once:
//   GetSessionByPID <pid>        GetUser <uid>          GetSession <id>
//   ListSessions                 TerminateSession <id>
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
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QStringList>
#include <QTextStream>
#include <cstdio>
#include <ctime>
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
struct SessionEntry // (susso)
{
    QString id;
    uint uid = 0;
    QString user;
    QString seat;
    QDBusObjectPath path;
};
Q_DECLARE_METATYPE(NamedPath)
Q_DECLARE_METATYPE(UidPath)
Q_DECLARE_METATYPE(SessionEntry)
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

const QString Root = QStringLiteral("/org/freedesktop/login1");
const QString SessionPrefix = QStringLiteral("/org/freedesktop/login1/session/");
const QString UserPrefix = QStringLiteral("/org/freedesktop/login1/user/_");

struct Session
{
    QString id;
    uint uid;
    QString seat;
    QString type;
    QDBusObjectPath path() const { return QDBusObjectPath(SessionPrefix + id); }
};

quint64 microsecondsAgo(clockid_t clock, quint64 seconds)
{
    timespec ts {};
    clock_gettime(clock, &ts);
    const quint64 now = quint64(ts.tv_sec) * 1000000u + quint64(ts.tv_nsec) / 1000u;
    return now - seconds * 1000000u;
}

// Real uid of a process, from /proc; -1 when it cannot be read.
qint64 uidOfPid(uint pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // /proc files have no size: read them whole rather than testing atEnd().
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (line.startsWith("Uid:")) {
            const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
            bool ok = false;
            const uint uid = fields.value(0).toUInt(&ok);
            return ok ? qint64(uid) : -1;
        }
    }
    return -1;
}

class FakeLogind : public QDBusVirtualObject
{
public:
    QString recordFile;
    uint uid = ::getuid();
    bool sessionByPid = true;
    bool display = true;
    bool failTerminate = false;
    qint64 idleSince = -1; // seconds ago, -1: not idle

    QList<Session> sessions() const
    {
        return { { QStringLiteral("c1"), uid, QStringLiteral("seat0"), QStringLiteral("x11") },
            { QStringLiteral("c2"), uid + 1, QStringLiteral("seat0"), QStringLiteral("x11") },
            { QStringLiteral("c3"), uid, QString(), QStringLiteral("tty") } };
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QDBusMessage reply = answer(message, connection);
        connection.send(reply);
        return true;
    }

private:
    void record(const QString& line) const
    {
        QFile file(recordFile);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            file.write(line.toUtf8() + '\n');
            file.close();
        }
    }

    std::optional<Session> sessionAt(const QString& path) const
    {
        for (const Session& s : sessions())
            if (s.path().path() == path)
                return s;
        return std::nullopt;
    }

    QVariantMap sessionProperties(const Session& s) const
    {
        const bool idle = s.id == QLatin1String("c1") && idleSince >= 0;
        QVariantMap p;
        p[QStringLiteral("Id")] = s.id;
        p[QStringLiteral("Name")] = QStringLiteral("user%1").arg(s.uid);
        p[QStringLiteral("User")]
            = QVariant::fromValue(UidPath { s.uid, QDBusObjectPath(UserPrefix + QString::number(s.uid)) });
        p[QStringLiteral("Seat")] = QVariant::fromValue(NamedPath { s.seat,
            QDBusObjectPath(
                s.seat.isEmpty() ? QStringLiteral("/") : Root + QStringLiteral("/seat/") + s.seat) });
        p[QStringLiteral("Type")] = s.type;
        p[QStringLiteral("Class")] = QStringLiteral("user");
        p[QStringLiteral("Active")] = true;
        p[QStringLiteral("Remote")] = s.seat.isEmpty();
        p[QStringLiteral("IdleHint")] = idle;
        p[QStringLiteral("IdleSinceHint")]
            = QVariant::fromValue(idle ? microsecondsAgo(CLOCK_REALTIME, quint64(idleSince)) : quint64(0));
        p[QStringLiteral("IdleSinceHintMonotonic")]
            = QVariant::fromValue(idle ? microsecondsAgo(CLOCK_MONOTONIC, quint64(idleSince)) : quint64(0));
        return p;
    }

    QVariantMap userProperties(uint userUid) const
    {
        QVariantMap p;
        p[QStringLiteral("UID")] = userUid;
        p[QStringLiteral("Name")] = QStringLiteral("user%1").arg(userUid);
        const bool hasDisplay = display && userUid == uid;
        p[QStringLiteral("Display")] = QVariant::fromValue(hasDisplay
                ? NamedPath { QStringLiteral("c1"), QDBusObjectPath(SessionPrefix + QStringLiteral("c1")) }
                : NamedPath { QString(), QDBusObjectPath(QStringLiteral("/")) });
        return p;
    }

    // Properties of the session or user at path; nothing for an unknown object.
    std::optional<QVariantMap> propertiesOf(const QString& path) const
    {
        if (const auto s = sessionAt(path))
            return sessionProperties(*s);
        if (path.startsWith(UserPrefix)) {
            bool ok = false;
            const uint userUid = path.mid(UserPrefix.size()).toUInt(&ok);
            if (ok && (userUid == uid || userUid == uid + 1))
                return userProperties(userUid);
        }
        return std::nullopt;
    }

    QDBusMessage answer(const QDBusMessage& m, const QDBusConnection& connection) const
    {
        const QString member = m.member();
        const QVariantList args = m.arguments();
        const QString path = m.path();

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
                if (!props)
                    return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
                        QStringLiteral("no such object"));
                return m.createReply(QVariant::fromValue(*props));
            }
        }

        if (path == Root && m.interface() == QLatin1String("org.freedesktop.login1.Manager")) {
            if (member == QLatin1String("GetSessionByPID") && args.size() == 1) {
                uint pid = args.at(0).toUInt();
                record(QStringLiteral("GetSessionByPID %1").arg(pid));
                if (pid == 0)
                    pid = connection.interface()->servicePid(m.service()).value();
                const qint64 pidUid = uidOfPid(pid);
                if (sessionByPid)
                    for (const Session& s : sessions())
                        if (s.seat == QLatin1String("seat0") && qint64(s.uid) == pidUid)
                            return m.createReply(QVariant::fromValue(s.path()));
                return m.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSessionForPID"),
                    QStringLiteral("PID %1 does not belong to any known session").arg(pid));
            }
            if (member == QLatin1String("GetUser") && args.size() == 1) {
                const uint userUid = args.at(0).toUInt();
                record(QStringLiteral("GetUser %1").arg(userUid));
                if (userUid != uid && userUid != uid + 1)
                    return m.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSuchUser"),
                        QStringLiteral("User ID %1 is not logged in").arg(userUid));
                return m.createReply(
                    QVariant::fromValue(QDBusObjectPath(UserPrefix + QString::number(userUid))));
            }
            if (member == QLatin1String("GetSession") && args.size() == 1) {
                const QString id = args.at(0).toString();
                record(QStringLiteral("GetSession %1").arg(id));
                if (const auto s = sessionAt(SessionPrefix + id))
                    return m.createReply(QVariant::fromValue(s->path()));
                return m.createErrorReply(QStringLiteral("org.freedesktop.login1.NoSuchSession"),
                    QStringLiteral("No session '%1' known").arg(id));
            }
            if (member == QLatin1String("ListSessions")) {
                record(QStringLiteral("ListSessions"));
                QList<SessionEntry> list;
                for (const Session& s : sessions())
                    list << SessionEntry { s.id, s.uid, QStringLiteral("user%1").arg(s.uid), s.seat,
                        s.path() };
                return m.createReply(QVariant::fromValue(list));
            }
            if (member == QLatin1String("TerminateSession") && args.size() == 1) {
                const QString id = args.at(0).toString();
                record(QStringLiteral("TerminateSession %1").arg(id));
                return terminateReply(m, sessionAt(SessionPrefix + id).has_value());
            }
        }

        if (m.interface() == QLatin1String("org.freedesktop.login1.Session")
            && member == QLatin1String("Terminate")) {
            record(QStringLiteral("Terminate %1").arg(path));
            return terminateReply(m, sessionAt(path).has_value());
        }

        record(QStringLiteral("%1 %2").arg(member, path));
        return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
            QStringLiteral("fake_logind does not implement %1.%2").arg(m.interface(), member));
    }

    QDBusMessage terminateReply(const QDBusMessage& m, bool known) const
    {
        if (!known)
            return m.createErrorReply(
                QStringLiteral("org.freedesktop.login1.NoSuchSession"), QStringLiteral("No such session"));
        if (failTerminate)
            return m.createErrorReply(
                QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), QStringLiteral("Access denied"));
        return m.createReply();
    }
};

int usage()
{
    std::fprintf(stderr,
        "usage: fake_logind RECORD_FILE [--uid UID] [--no-session-by-pid] [--no-display] "
        "[--idle-since SECONDS] [--fail-terminate]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qDBusRegisterMetaType<NamedPath>();
    qDBusRegisterMetaType<UidPath>();
    qDBusRegisterMetaType<SessionEntry>();
    qDBusRegisterMetaType<QList<SessionEntry>>();

    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty() || args.first().startsWith(QLatin1Char('-')))
        return usage();
    FakeLogind logind;
    logind.recordFile = args.first();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args.at(i);
        bool ok = true;
        if (a == QLatin1String("--uid") && i + 1 < args.size())
            logind.uid = args.at(++i).toUInt(&ok);
        else if (a == QLatin1String("--idle-since") && i + 1 < args.size())
            logind.idleSince = args.at(++i).toLongLong(&ok);
        else if (a == QLatin1String("--no-session-by-pid"))
            logind.sessionByPid = false;
        else if (a == QLatin1String("--no-display"))
            logind.display = false;
        else if (a == QLatin1String("--fail-terminate"))
            logind.failTerminate = true;
        else
            ok = false;
        if (!ok)
            return usage();
    }

    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "fake_logind: no bus at DBUS_SYSTEM_BUS_ADDRESS: %s\n",
            qPrintable(bus.lastError().message()));
        return 1;
    }
    if (!bus.registerVirtualObject(Root, &logind, QDBusConnection::SubPath)
        || !bus.registerService(QStringLiteral("org.freedesktop.login1"))) {
        std::fprintf(stderr, "fake_logind: cannot own org.freedesktop.login1: %s\n",
            qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
