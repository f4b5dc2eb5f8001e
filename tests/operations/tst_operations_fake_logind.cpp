// The logind double: sessions shaped by the test read back through exactly
// the calls the service uses, signals included, and ended sessions recorded.
#include "FakeLogindProcess.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QtTest>
#include <ctime>
#include <unistd.h>

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kRoot = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

// Blocks for up to five seconds. A failure comes back as a message of type ErrorMessage, not as an
// exception, so callers look at type(). The C++ types of the arguments decide the D-Bus signature,
// which is why pids are passed as uint.
QDBusMessage managerCall(const QString& member, const QVariantList& args = {})
{
    QDBusMessage m = QDBusMessage::createMethodCall(kService, kRoot, kManager, member);
    m.setArguments(args);
    return QDBusConnection::systemBus().call(m, QDBus::Block, 5000);
}

// Reads all properties in one call, as a snapshot. An error reply gives an empty map, from which
// every lookup returns a default value.
QVariantMap sessionProperties(const QString& path)
{
    QDBusMessage m = QDBusMessage::createMethodCall(
        kService, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
    m << QStringLiteral("org.freedesktop.login1.Session");
    const QDBusMessage reply = QDBusConnection::systemBus().call(m, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage ? qdbus_cast<QVariantMap>(reply.arguments().value(0))
                                                      : QVariantMap {};
}

// Ids from ListSessions' a(susso).
QStringList listedIds()
{
    const QDBusMessage reply = managerCall(QStringLiteral("ListSessions"));
    QStringList ids;
    // Must be const: QDBusArgument overloads beginStructure and endStructure, and the const
    // versions read while the others write.
    const QDBusArgument arg = reply.arguments().value(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        QString id, user, seat;
        uint uid = 0;
        QDBusObjectPath path;
        arg.beginStructure();
        // The fields have to be taken in the order and with the types of the signature, s u s s o,
        // although only the id is kept.
        arg >> id >> uid >> user >> seat >> path;
        arg.endStructure();
        ids << id;
    }
    arg.endArray();
    return ids;
}

// A child process of pid ("" when none yet).
QString childOf(qint64 pid)
{
    // pgrep -P prints the direct children, one per line. The result is a single number only while
    // pid has one child, as the shell in sessionByPid has.
    QProcess p;
    p.start(QStringLiteral("pgrep"), { QStringLiteral("-P"), QString::number(pid) });
    p.waitForFinished();
    return QString::fromLatin1(p.readAllStandardOutput()).trimmed();
}

// Microseconds on the clock that logind's Monotonic properties use, so the two can be subtracted.
// 12 s and 345678900 ns give 12000000 + 345678 = 12345678.
quint64 monotonicUs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return quint64(ts.tv_sec) * 1000000u + quint64(ts.tv_nsec) / 1000u;
}

} // namespace

class TestFakeLogind : public QObject
{
    Q_OBJECT

public slots:
    // Kept out of the private slots, which Qt Test would take for test functions. Both handlers
    // append to one list, so the order between the two signals can be checked too.
    void onNew(const QString& id, const QDBusObjectPath&) { m_signals << QStringLiteral("new ") + id; }
    void onRemoved(const QString& id, const QDBusObjectPath&)
    {
        m_signals << QStringLiteral("removed ") + id;
    }

    void onPropertiesChanged(const QDBusMessage& message) { m_changes << message.arguments(); }

private:
    QStringList m_signals;
    QList<QVariantList> m_changes; // PropertiesChanged: interface, values, invalidated

private slots:
    void sessionsShapedByTheTest()
    {
        m_signals.clear();
        FakeLogindProcess logind({ QStringLiteral("--no-default-sessions") });
        QVERIFY(logind.ready());
        QVERIFY(listedIds().isEmpty());
        QDBusConnection bus = QDBusConnection::systemBus();
        QVERIFY(bus.connect(kService, kRoot, kManager, QStringLiteral("SessionNew"), this,
            SLOT(onNew(QString, QDBusObjectPath))));
        QVERIFY(bus.connect(kService, kRoot, kManager, QStringLiteral("SessionRemoved"), this,
            SLOT(onRemoved(QString, QDBusObjectPath))));

        QVERIFY(logind.addSession(QStringLiteral("7"), 1000, QStringLiteral("alice"), QStringLiteral("user"),
            QStringLiteral("x11"), 300));
        QVERIFY(logind.addSession(QStringLiteral("8"), 1000, QStringLiteral("alice"), QStringLiteral("user"),
            QStringLiteral("tty")));
        QVERIFY(logind.setProperty(QStringLiteral("8"), QStringLiteral("Remote"), true));
        QVERIFY(logind.setIdle(QStringLiteral("7"), true, 60));
        QCOMPARE(listedIds(), (QStringList { QStringLiteral("7"), QStringLiteral("8") }));

        const QVariantMap p = sessionProperties(kRoot + QStringLiteral("/session/7"));
        QCOMPARE(p.value(QStringLiteral("Id")).toString(), QStringLiteral("7"));
        QCOMPARE(p.value(QStringLiteral("Name")).toString(), QStringLiteral("alice"));
        QCOMPARE(p.value(QStringLiteral("Class")).toString(), QStringLiteral("user"));
        QCOMPARE(p.value(QStringLiteral("Type")).toString(), QStringLiteral("x11"));
        QCOMPARE(p.value(QStringLiteral("State")).toString(), QStringLiteral("active"));
        QCOMPARE(p.value(QStringLiteral("Remote")).toBool(), false);
        QCOMPARE(p.value(QStringLiteral("IdleHint")).toBool(), true);
        const QDBusArgument user = p.value(QStringLiteral("User")).value<QDBusArgument>();
        uint uid = 0;
        QDBusObjectPath userPath;
        user.beginStructure();
        user >> uid >> userPath;
        user.endStructure();
        QCOMPARE(uid, 1000u);
        // Start and idle times on CLOCK_MONOTONIC, as far back as asked, but
        // never before the boot (a machine up for less than five minutes).
        const quint64 now = monotonicUs();
        const quint64 started = p.value(QStringLiteral("TimestampMonotonic")).toULongLong();
        const quint64 idleSince = p.value(QStringLiteral("IdleSinceHintMonotonic")).toULongLong();
        const quint64 startAgo = qMin<quint64>(300000000u, now);
        const quint64 idleAgo = qMin<quint64>(60000000u, now);
        QVERIFY2(now - started >= startAgo && now - started < startAgo + 10000000u,
            qPrintable(QString::number(now - started)));
        QVERIFY(now - idleSince >= idleAgo && now - idleSince < idleAgo + 10000000u);
        QCOMPARE(
            sessionProperties(kRoot + QStringLiteral("/session/8")).value(QStringLiteral("Remote")).toBool(),
            true);

        // Ended through the manager: recorded, gone, announced.
        QCOMPARE(managerCall(QStringLiteral("TerminateSession"), { QStringLiteral("7") }).type(),
            QDBusMessage::ReplyMessage);
        QCOMPARE(logind.terminated(), QStringList { QStringLiteral("7") });
        QCOMPARE(logind.terminations(), QStringList { QStringLiteral("TerminateSession 7") });
        QCOMPARE(listedIds(), QStringList { QStringLiteral("8") });
        QVERIFY(logind.removeSession(QStringLiteral("8")));
        QTRY_COMPARE_WITH_TIMEOUT(m_signals,
            (QStringList { QStringLiteral("new 7"), QStringLiteral("new 8"), QStringLiteral("removed 7"),
                QStringLiteral("removed 8") }),
            5000);
        QCOMPARE(managerCall(QStringLiteral("TerminateSession"), { QStringLiteral("7") }).type(),
            QDBusMessage::ErrorMessage);
    }

    // What a listener can miss: a session announced by no SessionNew, and
    // idle properties named as invalidated without their values.
    void missedSignalsAndInvalidatedIdle()
    {
        FakeLogindProcess logind({ QStringLiteral("--no-default-sessions") });
        QVERIFY(logind.ready());
        QDBusConnection bus = QDBusConnection::systemBus();
        // An earlier case may have connected it already (then this says false).
        bus.connect(kService, kRoot, kManager, QStringLiteral("SessionNew"), this,
            SLOT(onNew(QString, QDBusObjectPath)));
        const QString path = kRoot + QStringLiteral("/session/7");
        QVERIFY(bus.connect(kService, path, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("PropertiesChanged"), this, SLOT(onPropertiesChanged(QDBusMessage))));
        m_signals.clear();
        QVERIFY(logind.addUnannouncedSession(QStringLiteral("7"), 1000, QStringLiteral("alice")));
        QVERIFY(logind.addSession(QStringLiteral("8"), 1000, QStringLiteral("alice")));
        QTRY_COMPARE_WITH_TIMEOUT(m_signals, QStringList { QStringLiteral("new 8") }, 5000);
        QCOMPARE(listedIds(), (QStringList { QStringLiteral("7"), QStringLiteral("8") }));

        QVERIFY(logind.invalidateIdle(QStringLiteral("7"), true, 60));
        QTRY_COMPARE_WITH_TIMEOUT(m_changes.size(), 1, 5000);
        QCOMPARE(m_changes.first().value(0).toString(), QStringLiteral("org.freedesktop.login1.Session"));
        QVERIFY(qdbus_cast<QVariantMap>(m_changes.first().value(1)).isEmpty());
        QCOMPARE(m_changes.first().value(2).toStringList(),
            (QStringList { QStringLiteral("IdleHint"), QStringLiteral("IdleSinceHint"),
                QStringLiteral("IdleSinceHintMonotonic") }));
        QCOMPARE(sessionProperties(path).value(QStringLiteral("IdleHint")).toBool(), true);
    }

    void sessionByPid()
    {
        FakeLogindProcess logind({ QStringLiteral("--no-default-sessions") });
        QVERIFY(logind.ready());
        QVERIFY(logind.addSession(QStringLiteral("5"), 1000, QStringLiteral("alice")));
        QProcess child;
        // The background job and the wait keep the shell alive as the parent of sleep. That gives
        // a grandchild of this test whose pid is never bound itself.
        child.start(QStringLiteral("sh"), { QStringLiteral("-c"), QStringLiteral("sleep 30 & wait") });
        QVERIFY(child.waitForStarted());
        // Returns the session's path or the error's name, so that both outcomes can be compared as
        // plain strings.
        const auto sessionOf = [](qint64 pid) {
            const QDBusMessage r = managerCall(QStringLiteral("GetSessionByPID"), { uint(pid) });
            return r.type() == QDBusMessage::ReplyMessage
                ? r.arguments().value(0).value<QDBusObjectPath>().path()
                : r.errorName();
        };
        // Asked before the binding, to show that the answer after it comes from bindPid.
        QCOMPARE(sessionOf(child.processId()), QStringLiteral("org.freedesktop.login1.NoSessionForPID"));
        QVERIFY(logind.bindPid(child.processId(), QStringLiteral("5")));
        QCOMPARE(sessionOf(child.processId()), kRoot + QStringLiteral("/session/5"));
        // A descendant of a bound pid belongs to the same session.
        QString grandchild;
        // The shell may not have started sleep yet, so the lookup is repeated, and grandchild
        // keeps the result of the last try.
        QTRY_VERIFY_WITH_TIMEOUT(!(grandchild = childOf(child.processId())).isEmpty(), 5000);
        QCOMPARE(sessionOf(grandchild.toLongLong()), kRoot + QStringLiteral("/session/5"));
        // The session passes down to descendants, not up: this process is the parent of the bound
        // shell and still has none.
        QCOMPARE(sessionOf(::getpid()), QStringLiteral("org.freedesktop.login1.NoSessionForPID"));
        child.kill();
        child.waitForFinished();
    }

    void defaultSessionsStay()
    {
        // What the agent's own logoff tests rely on.
        FakeLogindProcess logind;
        QVERIFY(logind.ready());
        QCOMPARE(
            listedIds(), (QStringList { QStringLiteral("c1"), QStringLiteral("c2"), QStringLiteral("c3") }));
        // Without options the fake places the calling test process in c1, the session that the
        // logoff tests expect to see ended.
        QCOMPARE(managerCall(QStringLiteral("GetSessionByPID"), { uint(::getpid()) })
                     .arguments()
                     .value(0)
                     .value<QDBusObjectPath>()
                     .path(),
            kRoot + QStringLiteral("/session/c1"));
        // Ends the session through its own object, where the path names it and no argument is
        // needed.
        QDBusMessage terminate
            = QDBusMessage::createMethodCall(kService, kRoot + QStringLiteral("/session/c1"),
                QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Terminate"));
        QCOMPARE(QDBusConnection::systemBus().call(terminate, QDBus::Block, 5000).type(),
            QDBusMessage::ReplyMessage);
        // Both routes yield the same kind of id here, while the record of calls keeps the path
        // that was used.
        QCOMPARE(logind.terminated(), QStringList { QStringLiteral("c1") });
        QCOMPARE(logind.terminations(),
            QStringList { QStringLiteral("Terminate /org/freedesktop/login1/session/c1") });
    }
};

QTEST_GUILESS_MAIN(TestFakeLogind)
#include "tst_operations_fake_logind.moc"
