// Session operations against the test desktop's real X server.
#include "linux/session/LinuxOperations.h"
#include "utils/Errors.h"

#include <QProcess>
#include <QtTest>
#include <X11/Xlib.h>
#include <climits>
#include <pwd.h>
#include <unistd.h>

namespace {

// The server's screen-saver settings, read on a connection of the test's own.
struct SaverSettings
{
    int timeout = -1;
    int interval = -1;
};

class XConnection
{
public:
    XConnection()
        : m_display(XOpenDisplay(nullptr))
    { }
    ~XConnection()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    Display* display() const { return m_display; }
    SaverSettings read() const
    {
        SaverSettings s;
        int blanking = 0;
        int exposures = 0;
        XGetScreenSaver(m_display, &s.timeout, &s.interval, &blanking, &exposures);
        return s;
    }
    void write(int timeout, int interval) const
    {
        XSetScreenSaver(m_display, timeout, interval, DefaultBlanking, DefaultExposures);
        XSync(m_display, False);
    }

private:
    Display* m_display;
};

// Real input through XTEST, at a position other than the pointer's current one.
void moveMouse()
{
    static int step = 0;
    ++step;
    const QString pos = QString::number(100 + (step % 2) * 200);
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), { QStringLiteral("mousemove"), pos, pos }), 0);
}

} // namespace

class TestOperationsX11 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "run under scripts/test-desktop.sh");
        QVERIFY(m_x.display());
    }

    void currentUserIsTheRealUidsAccount()
    {
        // The environment is the caller's to set; it must not change the answer.
        qputenv("USER", "root");
        qputenv("LOGNAME", "root");
        const passwd* pw = ::getpwuid(::getuid());
        QVERIFY(pw);
        QCOMPARE(agent::operations().getCurrentUser(), QString::fromLocal8Bit(pw->pw_name));
    }

    void idleGrowsWithoutInputAndDropsAfterInput()
    {
        agent::LinuxOperations ops;
        moveMouse();
        const double start = ops.getIdleDuration();
        QVERIFY(start >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(ops.getIdleDuration() > start + 1.5, 10000);
        const double before = ops.getIdleDuration();
        moveMouse();
        QTRY_VERIFY(ops.getIdleDuration() < before - 1.0);
    }

    void initIdleDuration_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<int>("timeout");
        QTest::newRow("0 turns the saver off") << 0 << 0;
        QTest::newRow("300") << 300 << 300;
        QTest::newRow("start-up value 57600, beyond INT16") << 57600 << 32767;
        QTest::newRow("largest carried, 32767") << 32767 << 32767;
        QTest::newRow("32768 would wrap negative") << 32768 << 32767;
        QTest::newRow("65535 would wrap to -1") << 65535 << 32767;
        QTest::newRow("INT_MAX") << INT_MAX << 32767;
        QTest::newRow("-1 would restore the default") << -1 << 0;
        QTest::newRow("INT_MIN") << INT_MIN << 0;
    }

    void initIdleDuration()
    {
        QFETCH(int, seconds);
        QFETCH(int, timeout);
        m_x.write(123, 77);
        // Qt's xcb plugin has its own Xlib error handler; it must be back in place afterwards.
        const XErrorHandler before = XSetErrorHandler(nullptr);
        XSetErrorHandler(before);

        agent::LinuxOperations ops;
        ops.initIdleDuration(seconds); // a refusal of the server would end the process here

        const XErrorHandler after = XSetErrorHandler(nullptr);
        XSetErrorHandler(after);
        QVERIFY(after == before);
        const SaverSettings s = m_x.read();
        QCOMPARE(s.timeout, timeout);
        QCOMPARE(s.interval, 77); // the cycle interval is the server's, kept as it was
    }

    void cleanupTestCase() { m_x.write(0, 600); }

private:
    XConnection m_x;
};

QTEST_MAIN(TestOperationsX11)
#include "tst_operations_x11.moc"
