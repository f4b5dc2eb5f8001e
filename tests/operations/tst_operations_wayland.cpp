// The Wayland idle source against a compositor that offers only the idle
// protocols (fake_idle_compositor): which protocol it picks, what it reads
// from the events, and what it does without a compositor or when it goes.
#include "linux/session/WaylandIdleSource.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The fake compositor on a socket in the test's runtime folder.
class FakeCompositor
{
public:
    FakeCompositor(const QString& socket, const QStringList& protocols)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(VELMORA_BUILD_DIR "/tests/fake_idle_compositor"),
            QStringList { socket } + protocols);
        m_process.waitForReadyRead(10000);
        m_ready = m_process.readLine().trimmed() == "ready";
    }
    ~FakeCompositor() { stop(); }
    bool ready() const { return m_ready; }
    void send(const char* word)
    {
        m_process.write(word);
        m_process.write("\n");
        m_process.waitForBytesWritten(1000);
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }

private:
    QProcess m_process;
    bool m_ready = false;
};

// Reads until the source's answer satisfies the check (events take a moment).
template <typename Check> bool readingBecomes(agent::WaylandIdleSource& source, Check check)
{
    return QTest::qWaitFor([&] { return check(source.idleSeconds()); }, 5000);
}

} // namespace

class TestOperationsWayland : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_runtime;
    int m_sockets = 0;

    QString nextSocket() { return QStringLiteral("wayland-test-%1").arg(++m_sockets); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    }

    void readsIdleTimeFromEvents_data()
    {
        QTest::addColumn<QStringList>("offered");
        QTest::addColumn<QString>("name");
        QTest::newRow("ext-idle-notify-v1 only")
            << QStringList { QStringLiteral("ext") } << QStringLiteral("Wayland ext-idle-notify-v1");
        QTest::newRow("org_kde_kwin_idle only (sway 1.7)")
            << QStringList { QStringLiteral("kde") } << QStringLiteral("Wayland org_kde_kwin_idle");
        QTest::newRow("both: the standard one (KWin 5.27)") << QStringList { QStringLiteral("kde"),
            QStringLiteral("ext") } << QStringLiteral("Wayland ext-idle-notify-v1");
    }
    void readsIdleTimeFromEvents()
    {
        QFETCH(QStringList, offered);
        QFETCH(QString, name);
        const QString socket = nextSocket();
        FakeCompositor compositor(socket, offered);
        QVERIFY(compositor.ready());
        qputenv("WAYLAND_DISPLAY", socket.toUtf8());
        agent::WaylandIdleSource source;
        source.watch();
        QCOMPARE(source.name(), name);

        // Active until the compositor says otherwise.
        QCOMPARE(source.idleSeconds(), std::optional<double>(0.0));
        compositor.send("idle");
        // At least the notification's time, growing from there.
        const double minimum = agent::WaylandIdleSource::kNotificationMs / 1000.0;
        QVERIFY(readingBecomes(source, [&](std::optional<double> s) { return s && *s >= minimum; }));
        const double first = *source.idleSeconds();
        QTest::qWait(300);
        QVERIFY(*source.idleSeconds() >= first + 0.25);
        compositor.send("resume");
        QVERIFY(readingBecomes(source, [](std::optional<double> s) { return s && *s == 0.0; }));
    }

    void declinesWithoutIdleProtocol_data()
    {
        QTest::addColumn<bool>("compositor");
        QTest::addColumn<bool>("displaySet");
        QTest::newRow("WAYLAND_DISPLAY not set (an X11 session)") << false << false;
        QTest::newRow("nothing listens on the socket") << false << true;
        QTest::newRow("a compositor without idle protocols") << true << true;
    }
    void declinesWithoutIdleProtocol()
    {
        QFETCH(bool, compositor);
        QFETCH(bool, displaySet);
        const QString socket = nextSocket();
        std::unique_ptr<FakeCompositor> fake;
        if (compositor) {
            fake = std::make_unique<FakeCompositor>(socket, QStringList {});
            QVERIFY(fake->ready());
        }
        if (displaySet)
            qputenv("WAYLAND_DISPLAY", socket.toUtf8());
        else
            qunsetenv("WAYLAND_DISPLAY");
        agent::WaylandIdleSource source;
        QCOMPARE(source.idleSeconds(), std::nullopt);
    }

    // The compositor goes (the session ends, or it restarts): no reading
    // while it is away, and a new one is found at the next reading.
    void compositorThatGoesAndComesBack()
    {
        const QString socket = nextSocket();
        qputenv("WAYLAND_DISPLAY", socket.toUtf8());
        agent::WaylandIdleSource source;
        {
            FakeCompositor compositor(socket, { QStringLiteral("kde") });
            QVERIFY(compositor.ready());
            QCOMPARE(source.idleSeconds(), std::optional<double>(0.0));
        }
        QTest::qWait(200); // the closed socket is seen by the event loop
        QCOMPARE(source.idleSeconds(), std::nullopt);
        FakeCompositor again(socket, { QStringLiteral("ext") });
        QVERIFY(again.ready());
        QCOMPARE(source.idleSeconds(), std::optional<double>(0.0));
        QCOMPARE(source.name(), QStringLiteral("Wayland ext-idle-notify-v1"));
    }
};

QTEST_GUILESS_MAIN(TestOperationsWayland)
#include "tst_operations_wayland.moc"
