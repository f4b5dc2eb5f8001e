// Idle inhibitors end to end: the real tray agent on the test desktop (real X
// idle time), a test service that sends the idle limit, the fake logind with
// a real Inhibit (a descriptor held by this process) and a screen saver
// double on the session bus. An inhibitor holds the idle end off for at most
// SESSION_IDLE_INHIBIT_MAX; releasing it lets the idle time count from the
// release; a screen saver that never answers never holds the agent up.
// Real time: the 30 s idle grace comes first, so the bound lies beyond it.
#include "AgentProcess.h"
#include "FakeLogindProcess.h"
#include "IdleReadings.h"
#include "ServiceFixture.h"
#include "TestConfig.h"
#include "TestService.h"
#include "ipc/pickle/Pickle.h"
#include "ipc/session/MessageKinds.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QtTest>
#include <optional>

namespace {

// Past the grace (the first idle reading at 35 s) and past the screen saver
// row's release (40 s), with a margin for a slow agent start.
constexpr int kBound = 48;
constexpr int kLimit = 8;
const QString kScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");

bool nudgePointer()
{
    return QProcess::execute(QStringLiteral("xdotool"),
               { QStringLiteral("mousemove_relative"), QStringLiteral("--"), QStringLiteral("1"),
                   QStringLiteral("0") })
        == 0;
}

// The screen saver's inhibit state as a desktop would tell it; answering
// false leaves every question unanswered (a hung desktop service).
class ScreenSaverDouble : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

public:
    bool inhibited = true;
    bool answers = true;
    int asked = 0;
    bool active = false; // the screen saver (and its lock) is on

Q_SIGNALS:
    void ActiveChanged(bool active);

public Q_SLOTS:
    bool GetActive() { return active; }

    bool HasInhibit(const QDBusMessage& message)
    {
        ++asked;
        if (!answers) {
            message.setDelayedReply(true);
            m_unanswered.append(message);
        }
        return inhibited;
    }

private:
    QList<QDBusMessage> m_unanswered;
};

// The double on the session bus for one test.
struct ScreenSaverOnTheBus
{
    ScreenSaverDouble screenSaver;
    bool registered = false;

    ScreenSaverOnTheBus()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        registered = bus.registerObject(kScreenSaverPath, &screenSaver,
                         QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)
            && bus.registerService(kScreenSaver);
    }
    ~ScreenSaverOnTheBus()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(kScreenSaver);
        bus.unregisterObject(kScreenSaverPath);
    }
};

} // namespace

class TestLimitsPresence : public QObject
{
    Q_OBJECT

private:
    ServiceFixture m_fixture;

private Q_SLOTS:
    void init()
    {
        m_fixture.up({ QStringLiteral("LOG_LEVEL = debug"),
            QStringLiteral("SESSION_IDLE_INHIBIT_MAX = %1").arg(kBound) });
    }
    void cleanup() { m_fixture.down(); }

    void inhibitorHoldsOffTheIdleEnd_data()
    {
        QTest::addColumn<bool>("logind"); // else the screen saver double
        QTest::addColumn<int>("releaseAfterMs"); // -1: held
        QTest::addColumn<int>("endsAfter"); // seconds after the agent's start, at the earliest

        // Without a hold the end comes at the first check after the grace (35 s).
        QTest::newRow("logind inhibitor: bound + limit") << true << -1 << kBound + kLimit;
        QTest::newRow("screen saver inhibit released: counts from the release")
            << false << 40000 << 40 + kLimit;
    }

    void inhibitorHoldsOffTheIdleEnd()
    {
        QFETCH(bool, logind);
        QFETCH(int, releaseAfterMs);
        QFETCH(int, endsAfter);
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs the test desktop's X server");

        FakeLogindProcess fakeLogind;
        QVERIFY(fakeLogind.ready());
        std::optional<ScreenSaverOnTheBus> screenSaver;
        std::optional<QDBusUnixFileDescriptor> inhibitor;
        if (logind) {
            // As systemd-inhibit --what=idle does: the inhibitor lasts as long as the descriptor.
            QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
                QStringLiteral("Inhibit"));
            call << QStringLiteral("idle") << QStringLiteral("Video call") << QStringLiteral("A call is on")
                 << QStringLiteral("block");
            const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 5000);
            QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
            inhibitor = reply.arguments().value(0).value<QDBusUnixFileDescriptor>();
            QVERIFY(inhibitor->isValid());
        } else {
            screenSaver.emplace();
            QVERIFY(screenSaver->registered);
        }
        m_fixture.service->setInformation({ { QStringLiteral("idle"), kLimit } });
        QVERIFY2(nudgePointer(), "xdotool cannot reach the X server");
        QElapsedTimer clock;
        clock.start();
        AgentProcess agent;
        QVERIFY(m_fixture.service->waitForRequest(agent::REQ_LOGIN, 30000));
        const QString held = logind
            ? QStringLiteral(
                "Idle inhibitor of Video call holds off the idle end, at most 48 s: A call is on")
            : QStringLiteral(
                "Idle inhibitor of the screen saver's inhibit holds off the idle end, at most 48 s: ");
        QVERIFY2(agent.waitForMessage(held, 40000), qPrintable(agent.log()));
        if (releaseAfterMs >= 0) {
            QTest::qWait(int(releaseAfterMs - clock.elapsed()));
            screenSaver->screenSaver.inhibited = false;
            QVERIFY2(agent.waitForMessage(
                         QRegularExpression(QStringLiteral("^Idle inhibitor of .* released")), 10000),
                qPrintable(agent.log()));
        }
        QVERIFY2(agent.waitForMessage(kIdleEnd, (endsAfter + 20) * 1000), qPrintable(agent.log()));
        const qint64 endedAfterMs = clock.elapsed();
        QVERIFY2(endedAfterMs >= endsAfter * 1000, qPrintable(QString::number(endedAfterMs)));
        QVERIFY2(endedAfterMs <= (endsAfter + 5 + 3) * 1000, qPrintable(QString::number(endedAfterMs)));
        QCOMPARE(agent.messages(QRegularExpression(QStringLiteral("as long as it may"))).size(),
            releaseAfterMs < 0 ? 1 : 0);
        QVERIFY2(agent.waitForMessage(QStringLiteral("Exiting"), 15000), qPrintable(agent.log()));
        QVERIFY(agent.finish(15000));
    }

    // The lock step: past SESSION_IDLE_LOCK the agent asks logind to lock its
    // session (Session.Lock, which a locker such as xss-lock acts on); the
    // locker says so with SetLockedHint, and past SESSION_MAX_LOCKED the
    // agent ends the session, reason "locked".
    void lockStepAndLockedLimit()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs the test desktop's X server");
        FakeLogindProcess fakeLogind;
        QVERIFY(fakeLogind.ready());
        // The lock step has no grace (the idle end's is its own): the notice
        // at the first check, the lock at the first check past 12 s.
        const int lock = 12;
        const int maxLocked = 5;
        m_fixture.service->setInformation({ { QStringLiteral("idle"), 600 }, { QStringLiteral("lock"), lock },
            { QStringLiteral("maxLocked"), maxLocked } });
        QVERIFY(nudgePointer());
        QElapsedTimer clock;
        clock.start();
        AgentProcess agent;
        QVERIFY(m_fixture.service->waitForRequest(agent::REQ_LOGIN, 30000));
        const QString lockCall = QStringLiteral("Lock /org/freedesktop/login1/session/c1");
        QTRY_VERIFY_WITH_TIMEOUT(fakeLogind.calls().contains(lockCall), (lock + 15) * 1000);
        QVERIFY2(clock.elapsed() >= lock * 1000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(fakeLogind.calls().count(lockCall), 1);
        // The agent's log is read as it comes: the line may follow the call here.
        const QRegularExpression locking(QStringLiteral("^Locking the session: idle for "));
        QVERIFY2(agent.waitForMessage(locking, 10000), qPrintable(agent.log()));
        QCOMPARE(agent.messages(locking).size(), 1);
        // What the locker does once the screen is locked: as the session's owner.
        QDBusMessage hint = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
            QStringLiteral("/org/freedesktop/login1/session/c1"),
            QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("SetLockedHint"));
        hint << true;
        QCOMPARE(
            QDBusConnection::systemBus().call(hint, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
        QVERIFY2(
            agent.waitForMessage(QStringLiteral("The session is locked"), 10000), qPrintable(agent.log()));
        QElapsedTimer locked;
        locked.start();
        const QRegularExpression ended(QStringLiteral(
            "^Session locked for \\d+ s, past its locked limit of 5 s: ending it \\(locked\\)$"));
        QVERIFY2(agent.waitForMessage(ended, 20000), qPrintable(agent.log()));
        QVERIFY(locked.elapsed() >= (maxLocked - 1) * 1000);
        QVERIFY2(agent.waitForMessage(QStringLiteral("Exiting"), 15000), qPrintable(agent.log()));
        QTRY_COMPARE_WITH_TIMEOUT(fakeLogind.terminations(),
            QStringList { QStringLiteral("Terminate /org/freedesktop/login1/session/c1") }, 15000);
        QVERIFY(agent.finish(15000));
        QCOMPARE(agent.count(kIdleEnd), 0);
    }

    // Where logind gives no LockedHint (here: it knows no session of the
    // agent's), the screen saver's active state is the lock: read at the
    // start (GetActive), followed by its ActiveChanged signal; past
    // SESSION_MAX_LOCKED the agent ends the session, reason "locked".
    void screenSaverActiveIsTheLockWithoutLogind()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs the test desktop's X server");
        FakeLogindProcess fakeLogind({ QStringLiteral("--no-session-by-pid") });
        QVERIFY(fakeLogind.ready());
        ScreenSaverOnTheBus screenSaver;
        QVERIFY(screenSaver.registered);
        screenSaver.screenSaver.inhibited = false;
        const int maxLocked = 5;
        m_fixture.service->setInformation({ { QStringLiteral("maxLocked"), maxLocked } });
        AgentProcess agent;
        QVERIFY(m_fixture.service->waitForRequest(agent::REQ_LOGIN, 30000));
        QVERIFY2(
            agent.waitForMessage(QRegularExpression(QStringLiteral("^No logind session to lock")), 15000),
            qPrintable(agent.log()));
        // A short lock and its end: the locked time counts anew at the next lock.
        screenSaver.screenSaver.active = true;
        Q_EMIT screenSaver.screenSaver.ActiveChanged(true);
        QVERIFY2(
            agent.waitForMessage(QStringLiteral("The session is locked"), 10000), qPrintable(agent.log()));
        screenSaver.screenSaver.active = false;
        Q_EMIT screenSaver.screenSaver.ActiveChanged(false);
        QVERIFY2(
            agent.waitForMessage(QStringLiteral("The session is unlocked"), 10000), qPrintable(agent.log()));
        QElapsedTimer locked;
        locked.start();
        screenSaver.screenSaver.active = true;
        Q_EMIT screenSaver.screenSaver.ActiveChanged(true);
        const QRegularExpression ended(QStringLiteral(
            "^Session locked for \\d+ s, past its locked limit of 5 s: ending it \\(locked\\)$"));
        QVERIFY2(agent.waitForMessage(ended, 20000), qPrintable(agent.log()));
        QVERIFY(locked.elapsed() >= (maxLocked - 1) * 1000);
        QCOMPARE(agent.count(QStringLiteral("The session is locked")), 2);
        QVERIFY2(agent.waitForMessage(QStringLiteral("Exiting"), 15000), qPrintable(agent.log()));
        QVERIFY(agent.finish(15000));
    }

    // A real locker: Debian's xss-lock running i3lock on the test desktop,
    // on the test logind's bus. Past SESSION_IDLE_LOCK the agent's
    // Session.Lock makes logind send Lock, xss-lock starts i3lock (the screen
    // shows i3lock's colour) and sets LockedHint; past SESSION_MAX_LOCKED
    // the agent ends the session.
    void realLockerLocksTheScreen()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs the test desktop's X server");
        FakeLogindProcess fakeLogind;
        QVERIFY(fakeLogind.ready());
        QProcess locker;
        locker.setProcessChannelMode(QProcess::MergedChannels);
        locker.start(QStringLiteral("xss-lock"),
            { QStringLiteral("--"), QStringLiteral("i3lock"), QStringLiteral("-n"), QStringLiteral("-c"),
                QStringLiteral("336699") });
        QVERIFY2(
            locker.waitForStarted(5000), "xss-lock does not start (scripts/install-deps.sh installs it)");
        // xss-lock has found its session (and holds its sleep delay) before the agent starts.
        QTRY_VERIFY_WITH_TIMEOUT(
            fakeLogind.calls().filter(QStringLiteral("GetSessionByPID")).size() >= 1, 10000);
        QTest::qWait(500);
        const int lock = 12;
        m_fixture.service->setInformation({ { QStringLiteral("idle"), 600 }, { QStringLiteral("lock"), lock },
            { QStringLiteral("maxLocked"), 5 } });
        QVERIFY(nudgePointer());
        AgentProcess agent;
        QVERIFY(m_fixture.service->waitForRequest(agent::REQ_LOGIN, 30000));
        QTRY_VERIFY_WITH_TIMEOUT(
            fakeLogind.calls().contains(QStringLiteral("Lock /org/freedesktop/login1/session/c1")),
            (lock + 15) * 1000);
        // The lock screen: i3lock's colour all over the root window.
        const QString shot = m_fixture.config->dir() + QStringLiteral("/locked.png");
        const auto centre = [&shot] {
            QProcess::execute(
                QStringLiteral("import"), { QStringLiteral("-window"), QStringLiteral("root"), shot });
            QProcess convert;
            convert.start(QStringLiteral("convert"),
                { shot, QStringLiteral("-format"), QStringLiteral("%[pixel:p{20,20}]"),
                    QStringLiteral("info:") });
            convert.waitForFinished(10000);
            return QString::fromLatin1(convert.readAllStandardOutput()).trimmed();
        };
        QTRY_COMPARE_WITH_TIMEOUT(centre(), QStringLiteral("srgb(51,102,153)"), 15000);
        // xss-lock tells logind once the locker runs; the agent follows it and
        // ends the session past SESSION_MAX_LOCKED.
        QTRY_VERIFY_WITH_TIMEOUT(fakeLogind.calls().contains(
                                     QStringLiteral("SetLockedHint /org/freedesktop/login1/session/c1 true")),
            10000);
        QVERIFY2(
            agent.waitForMessage(QStringLiteral("The session is locked"), 10000), qPrintable(agent.log()));
        QVERIFY2(agent.waitForMessage(QRegularExpression(QStringLiteral("ending it \\(locked\\)$")), 20000),
            qPrintable(agent.log()));
        QTRY_COMPARE_WITH_TIMEOUT(fakeLogind.terminations(),
            QStringList { QStringLiteral("Terminate /org/freedesktop/login1/session/c1") }, 15000);
        // The locker's own child first: once xss-lock is gone it is no longer ours to find.
        QProcess::execute(
            QStringLiteral("pkill"), { QStringLiteral("-P"), QString::number(locker.processId()) });
        locker.terminate();
        locker.waitForFinished(5000);
        QVERIFY(agent.finish(15000));
    }

    // A screen saver that takes the question and never answers: the tray
    // goes on with its work (a message shows at once) and the idle end comes
    // as without an inhibitor, at the first check after the grace.
    void unansweringScreenSaverNeverHoldsTheTray()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs the test desktop's X server");
        FakeLogindProcess fakeLogind;
        QVERIFY(fakeLogind.ready());
        ScreenSaverOnTheBus screenSaver;
        QVERIFY(screenSaver.registered);
        screenSaver.screenSaver.answers = false;
        m_fixture.service->setInformation({ { QStringLiteral("idle"), 600 } });
        QVERIFY(nudgePointer());
        AgentProcess agent;
        QVERIFY(m_fixture.service->waitForRequest(agent::REQ_LOGIN, 30000));
        // Right after a check has asked the screen saver (and waits for it).
        QVERIFY2(agent.waitForMessage(kIdleReading, 45000), qPrintable(agent.log()));
        QTRY_VERIFY(screenSaver.screenSaver.asked >= 1);
        const int before = int(idleReadings(agent).size());
        QTRY_VERIFY_WITH_TIMEOUT(int(idleReadings(agent).size()) > before, 10000);
        // The question just asked stays open until its 2 s timeout: a message
        // sent now is shown before the agent gives up on the answer. A call
        // waited for would hold the GUI thread until then, and the message
        // would come after the timeout's line.
        const int asked = screenSaver.screenSaver.asked;
        QTRY_VERIFY_WITH_TIMEOUT(screenSaver.screenSaver.asked > asked, 15000);
        const QString noAnswer = QStringLiteral(
            "No answer from the screen saver within 2000 ms: nothing holds off the idle end");
        const int timeoutsBefore = agent.count(noAnswer);
        m_fixture.service->sendToAll(agent::MSG_MESSAGE,
            agent::pickle::dumps({ { QStringLiteral("level"), QStringLiteral("info") },
                { QStringLiteral("message"), QStringLiteral("still here") } }));
        const QString shown = QStringLiteral("Displaying message: still here, level: info");
        QVERIFY2(agent.waitForMessage(shown, 15000), qPrintable(agent.log()));
        QTRY_VERIFY_WITH_TIMEOUT(agent.count(noAnswer) > timeoutsBefore, 15000);
        const QStringList lines = agent.messages(QRegularExpression(QStringLiteral(".")));
        QVERIFY2(lines.indexOf(shown) < lines.lastIndexOf(noAnswer), qPrintable(agent.log()));
        // No hold: the idle readings are the input's.
        QVERIFY(idleReadings(agent).constLast() > 5);
        agent.process().terminate();
        QVERIFY(agent.finish(15000));
    }
};

QTEST_MAIN(TestLimitsPresence)
#include "tst_limits_presence.moc"
