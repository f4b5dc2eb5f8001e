// Session operations without an X display: the D-Bus idle sources on the test
// desktop's private session bus, logind's idle hint and the logoff through the
// fake logind on its private system bus.
#include "FakeLogindProcess.h"
#include "linux/session/LinuxOperations.h"
#include "log/Logger.h"
#include "utils/Errors.h"

#include <QDBusConnection>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>
#include <memory>
#include <unistd.h>

namespace {

// The class info sets the interface name under which Qt exports the slot. Without it Qt would
// derive a name from the class, and a call to org.gnome.Mutter.IdleMonitor would find no such
// interface.
class FakeMutterIdleMonitor : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Mutter.IdleMonitor")
public:
    // Milliseconds. Written before the object moves to the service thread and only read there
    // afterwards, so it has no lock.
    qulonglong idleMs = 0;
public slots:
    qulonglong GetIdletime() { return idleMs; }
};

class FakeFreedesktopScreenSaver : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    // Milliseconds too, but 32 bits wide: uint goes out as D-Bus type u, while the Mutter fake's
    // qulonglong goes out as t.
    uint idleMs = 0;
public slots:
    uint GetSessionIdleTime() { return idleMs; }
};

// Serves a fake desktop service on the session bus from a thread of its own,
// so that the blocking calls of the code under test get their answer.
class SessionBusService
{
public:
    // Takes ownership of the object, which must have no parent, since Qt refuses to move a child
    // to another thread. The service name also names the connection, so two instances alive at
    // once need different services.
    SessionBusService(QObject* object, const QString& service, const QString& path)
        : m_object(object)
        , m_service(service)
        , m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, service))
    {
        // Qt runs an exported slot in its object's thread. Left in the test's thread, the slot
        // could not run while that thread sits blocked in the call it should answer.
        m_object->moveToThread(&m_thread);
        m_thread.start();
        // Object first, name second: whoever finds the name on the bus finds the object behind it
        // as well.
        m_ok = m_bus.registerObject(path, m_object.get(), QDBusConnection::ExportAllSlots)
            && m_bus.registerService(service);
    }
    ~SessionBusService()
    {
        m_bus.unregisterService(m_service);
        QDBusConnection::disconnectFromBus(m_service);
        // The thread must have ended before the members go. Destroying a running QThread aborts
        // the process, and the object may be deleted from here only once its own thread runs no
        // more slots.
        m_thread.quit();
        m_thread.wait();
    }
    bool ok() const { return m_ok; }

private:
    QThread m_thread;
    std::unique_ptr<QObject> m_object;
    QString m_service;
    QDBusConnection m_bus;
    bool m_ok = false;
};

// The service is on the bus for as long as the returned pointer lives, so a test ends an outage or
// starts one by scope alone.
std::unique_ptr<SessionBusService> serveMutter(qulonglong idleMs)
{
    auto* fake = new FakeMutterIdleMonitor;
    fake->idleMs = idleMs;
    return std::make_unique<SessionBusService>(fake, QStringLiteral("org.gnome.Mutter.IdleMonitor"),
        QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"));
}

std::unique_ptr<SessionBusService> serveScreenSaver(uint idleMs)
{
    auto* fake = new FakeFreedesktopScreenSaver;
    fake->idleMs = idleMs;
    return std::make_unique<SessionBusService>(
        fake, QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"));
}

// Looked for in the log by warnings(), so it has to stay a literal part of the message the agent
// writes.
const QString kNoSourceWarning = QStringLiteral("No source of idle time answers");
const QString kOwnSession = QStringLiteral("/org/freedesktop/login1/session/c1");

} // namespace

class TestOperationsDBus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A failed check here makes Qt Test skip the test functions.
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run under scripts/test-desktop.sh");
        QVERIFY2(QDBusConnection::systemBus().isConnected(), "run under scripts/test-desktop.sh");
        // A Wayland session, as far as this process can tell: no X display.
        qunsetenv("DISPLAY");
        QVERIFY(m_logDir.isValid());
        QVERIFY(agent::logger.setFile(m_logDir.filePath(QStringLiteral("log"))));
    }
    void cleanupTestCase() { agent::logger.setFile(QString()); }

    void idleFromTheDesktopsSessionBusInterfaces()
    {
        agent::LinuxOperations ops;
        {
            const auto screenSaver = serveScreenSaver(7000);
            QVERIFY(screenSaver->ok());
            QCOMPARE(ops.getIdleDuration(), 7.0);
            // GNOME's monitor comes first in the chain.
            const auto mutter = serveMutter(42500);
            // Both services answer now, and the same ops object has just read the other one. 42.5
            // instead of 7.0 shows that the order is applied again at each of these readings.
            QVERIFY(mutter->ok());
            QCOMPARE(ops.getIdleDuration(), 42.5);
        }
    }

    void idleFromLogindsHint()
    {
        {
            FakeLogindProcess logind({ QStringLiteral("--idle-since"), QStringLiteral("30") });
            QVERIFY(logind.ready());
            agent::LinuxOperations ops;
            const double idle = ops.getIdleDuration();
            // The hint lies 30 seconds back at the start and only ages, so 30 is a firm lower
            // bound. The upper one leaves room for a slow machine.
            QVERIFY2(idle >= 30 && idle < 120, qPrintable(QString::number(idle)));
            QVERIFY(logind.calls().contains(QStringLiteral("GetSessionByPID %1").arg(::getpid())));
            QVERIFY(logind.calls().contains(
                QStringLiteral("GetAll %1 org.freedesktop.login1.Session").arg(kOwnSession)));
        }
        {
            FakeLogindProcess logind; // the session is not idle
            QVERIFY(logind.ready());
            agent::LinuxOperations ops;
            QCOMPARE(ops.getIdleDuration(), 0.0);
        }
    }

    // No source: an error every time, a warning only once per outage.
    void noIdleSourceFailsAndWarnsOnce()
    {
        agent::LinuxOperations ops;
        // The log file is shared by the whole run, so only the difference from this count says
        // anything.
        const int before = warnings();
        QVERIFY_EXCEPTION_THROWN(ops.getIdleDuration(), agent::OperationError);
        QVERIFY_EXCEPTION_THROWN(ops.getIdleDuration(), agent::OperationError);
        QCOMPARE(warnings(), before + 1);
        {
            // A reading that succeeds ends the outage. The failure after this scope therefore
            // begins a second one and brings the count to before + 2.
            const auto mutter = serveMutter(1000);
            QCOMPARE(ops.getIdleDuration(), 1.0);
        }
        QVERIFY_EXCEPTION_THROWN(ops.getIdleDuration(), agent::OperationError);
        QCOMPARE(warnings(), before + 2);
    }

    // Has no check of its own: an exception leaving either call is what would fail it.
    void initIdleDurationWithoutX()
    {
        agent::LinuxOperations ops;
        ops.initIdleDuration(57600); // nothing to set, and no error: the agent must start
        ops.initIdleDuration(0);
    }

    void loggoff_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QStringList>("terminations");
        // The form the fake records for a call on the session object, with the path. A call
        // through the manager is recorded as TerminateSession with the id.
        const QStringList own { QStringLiteral("Terminate ") + kOwnSession };
        QTest::newRow("inside the session scope") << QStringList {} << true << own;
        QTest::newRow("user service: the user's display session")
            << QStringList { QStringLiteral("--no-session-by-pid") } << true << own;
        QTest::newRow("user service, no display: the one seated session")
            << QStringList { QStringLiteral("--no-session-by-pid"), QStringLiteral("--no-display") } << true
            << own;
        // The empty list matters as much as the error: with no session of this user, nobody else's
        // may be ended instead.
        QTest::newRow("no session of ours")
            << QStringList { QStringLiteral("--uid"), QString::number(::getuid() + 5) } << false
            << QStringList {};
        // The fake records the call even when it refuses it, so this row expects both an error and
        // an entry.
        QTest::newRow("logind refuses") << QStringList { QStringLiteral("--fail-terminate") } << false << own;
    }

    void loggoff()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, succeeds);
        QFETCH(QStringList, terminations);
        // A new fake for each row, so its record starts empty.
        FakeLogindProcess logind(options);
        QVERIFY(logind.ready());
        agent::LinuxOperations ops;
        if (succeeds)
            ops.loggoff();
        else
            QVERIFY_EXCEPTION_THROWN(ops.loggoff(), agent::OperationError);
        QCOMPARE(logind.terminations(), terminations);
    }

    void loggoffWithoutLogindFails()
    {
        // The platform's own instance, which outlives the application object.
        QVERIFY_EXCEPTION_THROWN(agent::operations().loggoff(), agent::OperationError);
        QVERIFY_EXCEPTION_THROWN(agent::operations().getIdleDuration(), agent::OperationError);
    }

private:
    // Counts over the whole file from its start. A log that can't be opened counts as no warnings.
    int warnings() const
    {
        QFile log(m_logDir.filePath(QStringLiteral("log")));
        if (!log.open(QIODevice::ReadOnly))
            return 0;
        return QString::fromUtf8(log.readAll()).count(kNoSourceWarning);
    }

    QTemporaryDir m_logDir;
};

// Starts a QCoreApplication, which loads no platform plugin and so needs no display.
QTEST_GUILESS_MAIN(TestOperationsDBus)
#include "tst_operations_dbus.moc"
