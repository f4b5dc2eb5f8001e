// The service's session rules without logind or a bus: the session book fed
// events on a test clock. When a session ends, which sessions the backstop
// spares, how the deadline follows signals, policies and extensions, and how
// a session the service could not read or missed is caught again.
#include "FakeClock.h"
#include "LogCapture.h"
#include "logind/SessionBook.h"

#include <QTest>

using agent::linux_platform::SessionBook;
using Policy = SessionBook::Policy;

namespace {

constexpr uint kUid = 4242;
const QString kUser = QStringLiteral("alice");
constexpr qint64 kGrace = 5;

QString pathOf(const QString& id)
{
    return QStringLiteral("/org/freedesktop/login1/session/") + id;
}

// A session as logind would describe it, started startedAgo seconds before
// the clock's present; idleSinceAgo < 0: not idle.
agent::login1::SessionProperties session(const FakeClock& clock, const QString& id, qint64 startedAgo,
    qint64 idleSinceAgo = -1, uint uid = kUid, const QString& type = QStringLiteral("x11"),
    const QString& sessionClass = QStringLiteral("user"), const QString& state = QStringLiteral("active"))
{
    agent::login1::SessionProperties p;
    p.id = id;
    p.uid = uid;
    p.user = uid == 0 ? QStringLiteral("root") : kUser;
    p.sessionClass = sessionClass;
    p.type = type;
    p.state = state;
    p.startUs = (clock.monotonic - startedAgo * 1000) * 1000;
    p.idle = idleSinceAgo >= 0;
    p.idleSinceUs = p.idle ? (clock.monotonic - idleSinceAgo * 1000) * 1000 : 0;
    return p;
}

// The book on a test clock with a policy the test changes at will; counts
// how often the policy store is asked.
struct Fixture
{
    FakeClock clock;
    Policy policy;
    int policyReads = 0;
    SessionBook book;

    explicit Fixture(
        Policy initial, bool backstop = true, qint64 inhibitBound = agent::IdleHold::kDefaultBoundSeconds)
        : policy(initial)
        , book(
              clock,
              [this](const QString&) {
                  ++policyReads;
                  return policy;
              },
              options(backstop, inhibitBound))
    {
        // The log's rate limits read the process's clock.
        agent::Clock::setInstance(&clock);
    }
    ~Fixture() { agent::Clock::setInstance(nullptr); }

    static SessionBook::Options options(bool backstop, qint64 inhibitBound)
    {
        SessionBook::Options options;
        options.idleInhibitMaxSeconds = inhibitBound;
        options.backstop = backstop;
        options.graceSeconds = kGrace;
        options.noAgentWarningSeconds = 120;
        options.policyTtlSeconds = 300;
        return options;
    }

    void read(const agent::login1::SessionProperties& p) { book.sessionRead(pathOf(p.id), p); }
    // Seconds from the clock's present to the book's deadline; -1 without one.
    qint64 deadlineIn() const
    {
        const std::optional<qint64> at = book.nextDeadlineMs();
        return at ? (*at - clock.monotonic) / 1000 : -1;
    }
    QStringList ended()
    {
        QStringList ids;
        for (const SessionBook::Ending& ending : book.due())
            ids.append(ending.id);
        return ids;
    }
    // Advances to the deadline and runs what is due there.
    QStringList runToDeadline()
    {
        const std::optional<qint64> at = book.nextDeadlineMs();
        if (at)
            clock.monotonic = std::max(clock.monotonic, *at);
        return ended();
    }
    // Time passing to target as the service's event loop sees it: woken at
    // each deadline on the way. *endedAt: when the last session was ended.
    QStringList runUntil(qint64 target, qint64* endedAt)
    {
        QStringList ids;
        for (auto at = book.nextDeadlineMs(); at && *at <= target; at = book.nextDeadlineMs()) {
            clock.monotonic = std::max(clock.monotonic, *at);
            const QStringList now = ended();
            if (!now.isEmpty())
                *endedAt = clock.monotonic;
            ids += now;
        }
        clock.monotonic = target;
        return ids;
    }
};

} // namespace

class TestServiceSessionBook : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { m_log = std::make_unique<LogCapture>(); }
    void cleanup() { m_log.reset(); }
    void backstop_data();
    void backstop();
    void idleHintSignals_data();
    void idleHintSignals();
    void relistCatchesMissedSignals_data();
    void relistCatchesMissedSignals();
    void unreadableSessionRetried();
    void deadlineFollowsPolicyAndExtension_data();
    void deadlineFollowsPolicyAndExtension();
    void manySessionsDueAtOnce();
    void fromSessionStart_data();
    void fromSessionStart();
    void noAgentWarning();
    void mappedLinesLimitedPerUid();
    void matchWithoutAPid_data();
    void matchWithoutAPid();
    void lockedSessionEnded_data();
    void lockedSessionEnded();
    void idleInhibitorHoldsOffTheIdleEnd_data();
    void idleInhibitorHoldsOffTheIdleEnd();
    void agentsHoldHoldsOffTheIdleEnd_data();
    void agentsHoldHoldsOffTheIdleEnd();
    void plannedLogoffEndsTheUsersSessions_data();
    void plannedLogoffEndsTheUsersSessions();

private:
    std::unique_ptr<LogCapture> m_log;
};

void TestServiceSessionBook::backstop_data()
{
    QTest::addColumn<qint64>("idle");
    QTest::addColumn<qint64>("maxSession");
    QTest::addColumn<bool>("backstop");
    QTest::addColumn<uint>("uid");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("sessionClass");
    QTest::addColumn<QString>("state");
    QTest::addColumn<qint64>("idleSinceAgo"); // -1: not idle
    QTest::addColumn<qint64>("endsIn"); // seconds from now (started 10 s ago); -1: never
    QTest::addColumn<QString>("reason");

    const QString x11 = QStringLiteral("x11");
    const QString user = QStringLiteral("user");
    const QString active = QStringLiteral("active");
    const QString maximum = QStringLiteral("maximum session of 60 s passed 5 s ago");
    QTest::newRow("maximum, x11") << 0ll << 60ll << true << kUid << x11 << user << active << -1ll
                                  << 60 - 10 + kGrace << maximum;
    QTest::newRow("maximum, wayland") << 0ll << 60ll << true << kUid << QStringLiteral("wayland") << user
                                      << active << -1ll << 60 - 10 + kGrace << maximum;
    QTest::newRow("idle, since 4 s") << 30ll << 0ll << true << kUid << x11 << user << active << 4ll
                                     << 30 - 4 + kGrace << QStringLiteral("idle for 35 s, idle limit 30 s");
    QTest::newRow("idle before the maximum")
        << 20ll << 60ll << true << kUid << x11 << user << active << 0ll << 20 + kGrace
        << QStringLiteral("idle for 25 s, idle limit 20 s");
    QTest::newRow("maximum before the idle end")
        << 100ll << 60ll << true << kUid << x11 << user << active << 0ll << 60 - 10 + kGrace << maximum;
    QTest::newRow("idle limit, not idle")
        << 30ll << 0ll << true << kUid << x11 << user << active << -1ll << -1ll << QString();
    QTest::newRow("no limit") << 0ll << 0ll << true << kUid << x11 << user << active << 0ll << -1ll
                              << QString();
    QTest::newRow("backstop off") << 30ll << 60ll << false << kUid << x11 << user << active << 0ll << -1ll
                                  << QString();
    QTest::newRow("root") << 0ll << 60ll << true << 0u << x11 << user << active << -1ll << -1ll << QString();
    QTest::newRow("text console") << 0ll << 60ll << true << kUid << QStringLiteral("tty") << user << active
                                  << -1ll << -1ll << QString();
    QTest::newRow("greeter") << 0ll << 60ll << true << kUid << x11 << QStringLiteral("greeter") << active
                             << -1ll << -1ll << QString();
    QTest::newRow("closing") << 0ll << 60ll << true << kUid << x11 << user << QStringLiteral("closing")
                             << -1ll << -1ll << QString();
}

// A governed session ends once, at its limit plus the grace and not a
// millisecond before; other sessions are never ended.
void TestServiceSessionBook::backstop()
{
    QFETCH(qint64, idle);
    QFETCH(qint64, maxSession);
    QFETCH(bool, backstop);
    QFETCH(uint, uid);
    QFETCH(QString, type);
    QFETCH(QString, sessionClass);
    QFETCH(QString, state);
    QFETCH(qint64, idleSinceAgo);
    QFETCH(qint64, endsIn);
    QFETCH(QString, reason);

    Fixture f(Policy { idle, maxSession }, backstop);
    f.book.agentConnected(1);
    f.read(session(f.clock, QStringLiteral("7"), 10, idleSinceAgo, uid, type, sessionClass, state));
    f.book.agentResolved(1, QStringLiteral("7")); // an agent: no warning in the way
    if (endsIn < 0) {
        QVERIFY(!f.book.soonestForcedEndMs());
        f.clock.advance(100000);
        QVERIFY(f.ended().isEmpty());
        QVERIFY(!m_log->lines().join(QLatin1Char('\n')).contains(QLatin1String("backstop")));
        return;
    }
    QCOMPARE(f.deadlineIn(), endsIn);
    QCOMPARE(f.book.soonestForcedEndMs(), f.book.nextDeadlineMs());
    f.clock.monotonic = *f.book.nextDeadlineMs() - 1;
    QVERIFY(f.ended().isEmpty());
    f.clock.advance(0.001);
    m_log->mark();
    QCOMPARE(f.ended(), QStringList { QStringLiteral("7") });
    QCOMPARE(m_log->lines(),
        QStringList {
            QStringLiteral("WARNING Session backstop: ending logind session 7 of user alice: ") + reason });
    f.clock.advance(60);
    QVERIFY(f.ended().isEmpty());
    QVERIFY(!f.book.nextDeadlineMs());
}

void TestServiceSessionBook::idleHintSignals_data()
{
    QTest::addColumn<qint64>("maxSession");
    QTest::addColumn<int>("resets"); // how often the owner resets the hint, every 8 s
    QTest::addColumn<qint64>("endsAfter"); // seconds from the start

    QTest::newRow("idle hint arms the idle end") << 0ll << 0 << 15 + kGrace;
    QTest::newRow("owner resetting the hint holds it off") << 0ll << 10 << 80 + 15 + kGrace;
    QTest::newRow("the maximum is not held off") << 40ll << 10 << 40 + kGrace;
}

// The idle end comes from the idle-since time of a PropertiesChanged signal,
// not from polling; a session's owner may reset the hint (logind lets it),
// which delays the idle end but never the maximum.
void TestServiceSessionBook::idleHintSignals()
{
    QFETCH(qint64, maxSession);
    QFETCH(int, resets);
    QFETCH(qint64, endsAfter);

    Fixture f(Policy { 15, maxSession });
    const qint64 start = f.clock.monotonic;
    f.read(session(f.clock, QStringLiteral("7"), 0));
    f.book.agentConnected(1);
    f.book.agentResolved(1, QStringLiteral("7"));
    QCOMPARE(f.book.nextDeadlineMs().has_value(), maxSession > 0);
    const auto setIdle = [&f](bool idle) {
        SessionBook::Change change;
        change.idle = idle;
        change.idleSinceUs = idle ? f.clock.monotonic * 1000 : 0;
        f.book.sessionChanged(pathOf(QStringLiteral("7")), change);
    };
    setIdle(true);
    QCOMPARE(f.deadlineIn(), maxSession > 0 ? std::min<qint64>(maxSession, 15) + kGrace : 15 + kGrace);

    QStringList ended;
    qint64 endedAt = -1;
    for (int i = 0; i < resets; ++i) {
        ended += f.runUntil(f.clock.monotonic + 8000, &endedAt);
        setIdle(false); // the owner's SetIdleHint(false), then the desktop's true again
        setIdle(true);
    }
    ended += f.runUntil(f.clock.monotonic + 200000, &endedAt);
    QCOMPARE(ended, QStringList { QStringLiteral("7") });
    QCOMPARE(endedAt - start, endsAfter * 1000);
}

void TestServiceSessionBook::relistCatchesMissedSignals_data()
{
    QTest::addColumn<QStringList>("known");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QStringList>("toRead");
    QTest::addColumn<QStringList>("left");

    const QString a = QStringLiteral("7");
    const QString b = QStringLiteral("8");
    QTest::newRow("missed SessionNew")
        << QStringList { a } << QStringList { a, b } << QStringList { b } << QStringList { a };
    QTest::newRow("missed SessionRemoved")
        << QStringList { a, b } << QStringList { b } << QStringList {} << QStringList { b };
    QTest::newRow("nothing missed") << QStringList { a } << QStringList { a } << QStringList {}
                                    << QStringList { a };
}

// logind's list, read again every so often, brings the book back in step:
// sessions it does not know are to be read, those logind no longer has go.
void TestServiceSessionBook::relistCatchesMissedSignals()
{
    QFETCH(QStringList, known);
    QFETCH(QStringList, listed);
    QFETCH(QStringList, toRead);
    QFETCH(QStringList, left);

    Fixture f(Policy { 0, 60 });
    for (const QString& id : known)
        f.read(session(f.clock, id, 0));
    QList<agent::login1::SessionEntry> entries;
    for (const QString& id : listed) {
        agent::login1::SessionEntry entry;
        entry.id = id;
        entry.uid = kUid;
        entry.path = pathOf(id);
        entries.append(entry);
    }
    QStringList expected;
    for (const QString& id : toRead)
        expected.append(pathOf(id));
    QCOMPARE(f.book.listed(entries), expected);
    QStringList ids;
    for (const SessionBook::Unattended& row : f.book.withoutAgent())
        ids.append(row.id);
    QCOMPARE(ids, left);
    // A removed session is no longer ended.
    QCOMPARE(f.runToDeadline(), left);
}

// A session whose first read failed stays in the book, is read again and is
// reported once after a minute; once read it ends at its maximum plus grace
// from its real start.
void TestServiceSessionBook::unreadableSessionRetried()
{
    Fixture f(Policy { 0, 20 });
    f.book.sessionUnreadable(QStringLiteral("7"), pathOf(QStringLiteral("7")));
    QCOMPARE(f.book.unread().size(), 1);
    QCOMPARE(f.book.unread().first().path, pathOf(QStringLiteral("7")));
    QVERIFY(!f.book.nextDeadlineMs());

    m_log->mark();
    f.clock.advance(30);
    f.book.sessionUnreadable(QStringLiteral("7"), pathOf(QStringLiteral("7"))); // failed again
    f.book.reportUnreadable();
    QVERIFY(m_log->lines().isEmpty());
    f.clock.advance(30);
    f.book.reportUnreadable();
    f.clock.advance(5);
    f.book.reportUnreadable();
    QCOMPARE(m_log->lines(),
        QStringList { QStringLiteral(
            "WARNING logind session 7 could not be read for 60 s; the service keeps trying") });

    f.read(session(f.clock, QStringLiteral("7"), 65));
    QVERIFY(f.book.unread().isEmpty());
    // Past its maximum and grace since its real start: ended at once.
    QCOMPARE(f.deadlineIn(), 20 + kGrace - 65);
    QCOMPARE(f.ended(), QStringList { QStringLiteral("7") });
}

void TestServiceSessionBook::deadlineFollowsPolicyAndExtension_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<qint64>("endsIn"); // seconds from now after the change (started now)

    QTest::newRow("policy set") << QStringLiteral("policy") << 30 + kGrace;
    QTest::newRow("policy unchanged in the store's cache") << QStringLiteral("store only") << 60 + kGrace;
    QTest::newRow("policy read again after its time-to-live") << QStringLiteral("ttl") << 30 + kGrace - 300;
    QTest::newRow("extension") << QStringLiteral("extend") << 60 + 45 + kGrace;
}

// The soonest deadline is computed again when a policy changes (set, reload,
// time-to-live) or an extension moves a session's end; between those the
// book answers from memory.
void TestServiceSessionBook::deadlineFollowsPolicyAndExtension()
{
    QFETCH(QString, change);
    QFETCH(qint64, endsIn);

    Fixture f(Policy { 0, 60 });
    f.read(session(f.clock, QStringLiteral("7"), 0));
    QCOMPARE(f.deadlineIn(), 60 + kGrace);
    const int reads = f.policyReads;
    for (int i = 0; i < 50; ++i) {
        f.book.nextDeadlineMs();
        f.book.due();
    }
    QCOMPARE(f.policyReads, reads);

    f.policy.maxSession = 30;
    if (change == QLatin1String("policy"))
        f.book.policiesChanged();
    if (change == QLatin1String("ttl")) {
        f.clock.advance(299);
        f.book.refreshPolicies();
        QCOMPARE(f.deadlineIn(), 60 + kGrace - 299);
        f.clock.advance(1);
        f.book.refreshPolicies();
    }
    if (change == QLatin1String("extend"))
        f.book.setExtensionOf([](const QString& id) { return id == QLatin1String("7") ? 45 : 0; });
    QCOMPARE(f.deadlineIn(), endsIn);
    QCOMPARE(f.book.soonestForcedEndMs(), f.book.nextDeadlineMs());
}

// A hundred sessions due at the same second are all ended by one wake-up,
// each once.
void TestServiceSessionBook::manySessionsDueAtOnce()
{
    Fixture f(Policy { 0, 60 });
    QStringList ids;
    for (int i = 0; i < 100; ++i) {
        const QString id = QStringLiteral("s%1").arg(i, 3, 10, QLatin1Char('0'));
        ids.append(id);
        const SessionBook::ClientId agent = SessionBook::ClientId(i + 1);
        f.book.agentConnected(agent);
        f.read(session(f.clock, id, 0));
        f.book.agentResolved(agent, id);
    }
    QCOMPARE(f.deadlineIn(), 60 + kGrace);
    QCOMPARE(f.runToDeadline(), ids);
    QVERIFY(!f.book.nextDeadlineMs());
    f.clock.advance(60);
    QVERIFY(f.ended().isEmpty());
}

// An agent whose pid names no session: its claim where that is a governed
// session its uid may belong to, else its uid's only open governed session.
void TestServiceSessionBook::matchWithoutAPid_data()
{
    QTest::addColumn<uint>("uid"); // the agent's
    QTest::addColumn<QString>("claim");
    QTest::addColumn<QString>("matched");

    // 7, 8: alice's x11 sessions; 9: alice's tty; 10: bob's x11; 11: alice's, closing (in sessions 2).
    QTest::newRow("the only graphical one") << kUid << QString() << "7";
    QTest::newRow("a tty session is not graphical") << kUid << "9"
                                                    << "7";
    QTest::newRow("another uid's session is not claimed") << kUid << "10"
                                                          << "7";
    QTest::newRow("an unknown claim") << kUid << "77"
                                      << "7";
    QTest::newRow("bob's own") << 4243u << QString() << "10";
    QTest::newRow("root claims any graphical session") << 0u << "10"
                                                       << "10";
    QTest::newRow("root has none of its own") << 0u << QString() << QString();
    QTest::newRow("a uid without sessions") << 5000u << "7" << QString();
}

void TestServiceSessionBook::matchWithoutAPid()
{
    QFETCH(uint, uid);
    QFETCH(QString, claim);
    QFETCH(QString, matched);

    Fixture f(Policy { 0, 60 });
    f.read(session(f.clock, QStringLiteral("7"), 0));
    f.read(session(f.clock, QStringLiteral("9"), 0, -1, kUid, QStringLiteral("tty")));
    f.read(session(f.clock, QStringLiteral("10"), 0, -1, 4243));
    f.read(session(f.clock, QStringLiteral("11"), 0, -1, kUid, QStringLiteral("x11"), QStringLiteral("user"),
        QStringLiteral("closing")));
    QCOMPARE(f.book.matchFor(uid, claim), matched);
    // A second graphical session: the uid alone names none, a claim still does.
    f.read(session(f.clock, QStringLiteral("8"), 0));
    if (uid == kUid) {
        QCOMPARE(f.book.matchFor(uid, claim), QString());
        QCOMPARE(f.book.matchFor(uid, QStringLiteral("8")), QStringLiteral("8"));
    }
    QCOMPARE(f.book.mayBelongTo(QStringLiteral("10"), uid), uid == 0 || uid == 4243);
}

void TestServiceSessionBook::fromSessionStart_data()
{
    QTest::addColumn<qint64>("maxSession");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("mapped"); // the agent's session is known
    QTest::addColumn<qint64>("startedAgo");
    QTest::addColumn<qint64>("sent");

    const QString x11 = QStringLiteral("x11");
    QTest::newRow("counted from the session's start") << 600ll << x11 << true << 20ll << 580ll;
    QTest::newRow("never below 1") << 600ll << x11 << true << 900ll << 1ll;
    QTest::newRow("no maximum") << 0ll << x11 << true << 20ll << 0ll;
    QTest::newRow("not a graphical session") << 600ll << QStringLiteral("tty") << true << 20ll << 600ll;
    QTest::newRow("session not known") << 600ll << x11 << false << 20ll << 600ll;
}

// An agent that connects in a session that began earlier gets what is left.
void TestServiceSessionBook::fromSessionStart()
{
    QFETCH(qint64, maxSession);
    QFETCH(QString, type);
    QFETCH(bool, mapped);
    QFETCH(qint64, startedAgo);
    QFETCH(qint64, sent);

    Fixture f(Policy { 0, maxSession });
    f.read(session(f.clock, QStringLiteral("7"), startedAgo, -1, kUid, type));
    f.book.agentConnected(1);
    f.book.agentResolved(1, mapped ? QStringLiteral("7") : QString());
    f.clock.advance(3); // later requests count from the connection
    QCOMPARE(f.book.fromSessionStart(1, f.policy).maxSession, sent);
}

// A graphical session without an agent is reported once, from when it was
// seen or its last agent went away.
void TestServiceSessionBook::noAgentWarning()
{
    Fixture f(Policy { 0, 0 });
    f.read(session(f.clock, QStringLiteral("7"), 0));
    f.book.agentConnected(1);
    f.book.agentResolved(1, QStringLiteral("7"));
    QVERIFY(!f.book.nextDeadlineMs());
    f.clock.advance(200);
    m_log->mark();
    f.book.agentDisconnected(1);
    QCOMPARE(f.deadlineIn(), 120);
    f.clock.advance(119);
    QVERIFY(f.ended().isEmpty());
    QCOMPARE(m_log->lines(),
        QStringList {
            QStringLiteral("INFO The agent of logind session 7 (user alice) went away, session 1") });
    f.clock.advance(1);
    QVERIFY(f.ended().isEmpty());
    f.clock.advance(500);
    QVERIFY(f.ended().isEmpty());
    QCOMPARE(m_log->lines().filter(QStringLiteral("no agent")),
        QStringList {
            QStringLiteral("WARNING Graphical session 7 of user alice has had no agent for 120 s") });
    QVERIFY(!f.book.nextDeadlineMs());
}

// A uid that reconnects in a loop writes a few mapping and went-away lines a
// second, and what was left out is counted.
void TestServiceSessionBook::mappedLinesLimitedPerUid()
{
    Fixture f(Policy { 0, 0 });
    f.read(session(f.clock, QStringLiteral("7"), 0));
    m_log->mark();
    for (SessionBook::ClientId id = 1; id <= 20; ++id) {
        f.book.agentConnected(id);
        f.book.agentResolved(id, QStringLiteral("7"));
        f.book.agentDisconnected(id);
    }
    // Mapped, went away, mapped...: five lines of forty.
    QCOMPARE(m_log->lines().size(), 5);
    f.clock.advance(1);
    f.book.agentConnected(21);
    f.book.agentResolved(21, QStringLiteral("7"));
    const QStringList lines = m_log->lines();
    QVERIFY2(lines.contains(QStringLiteral("INFO … 35 more lines for uid 4242 suppressed")),
        qPrintable(lines.join(QLatin1Char('\n'))));
    QCOMPARE(lines.last(),
        QStringLiteral("INFO Session 21 belongs to logind session 7 of user alice, started 1 s ago"));
}

void TestServiceSessionBook::plannedLogoffEndsTheUsersSessions_data()
{
    QTest::addColumn<QString>("user"); // empty: everyone
    QTest::addColumn<bool>("backstop");
    QTest::addColumn<QStringList>("ended");
    QTest::newRow("alice's") << kUser << true << QStringList { QStringLiteral("7") };
    QTest::newRow("everyone's") << QString() << true
                                << QStringList { QStringLiteral("10"), QStringLiteral("7") };
    QTest::newRow("backstop off") << QString() << false << QStringList();
}

// A planned logoff past its grace ends the governed sessions of its user
// (never root's, a text console or one closing already), each once: the
// backstop does not end them again at their maximum.
void TestServiceSessionBook::plannedLogoffEndsTheUsersSessions()
{
    QFETCH(QString, user);
    QFETCH(bool, backstop);
    QFETCH(QStringList, ended);

    Fixture f(Policy { 0, 60 }, backstop);
    f.read(session(f.clock, QStringLiteral("7"), 10));
    f.read(session(f.clock, QStringLiteral("8"), 10, -1, 0));
    f.read(session(f.clock, QStringLiteral("9"), 10, -1, kUid, QStringLiteral("tty")));
    f.read(session(f.clock, QStringLiteral("11"), 10, -1, kUid, QStringLiteral("x11"), QStringLiteral("user"),
        QStringLiteral("closing")));
    agent::login1::SessionProperties bob = session(f.clock, QStringLiteral("10"), 10, -1, kUid + 1);
    bob.user = QStringLiteral("bob");
    f.read(bob);

    QStringList ids;
    for (const SessionBook::Unattended& s : f.book.endSessionsOf(user))
        ids.append(s.id);
    QCOMPARE(ids, ended);
    QVERIFY(f.book.endSessionsOf(user).isEmpty());
    // At their maximum only those the plan left are ended.
    f.clock.advance(100);
    QStringList byBackstop = f.ended();
    for (const QString& id : ended)
        QVERIFY2(!byBackstop.contains(id), qPrintable(id));
}

void TestServiceSessionBook::lockedSessionEnded_data()
{
    QTest::addColumn<qint64>("idle");
    QTest::addColumn<qint64>("maxLocked");
    QTest::addColumn<QList<int>>("lockChanges"); // seconds at which LockedHint flips, from true
    QTest::addColumn<qint64>("endsAfter"); // -1: not ended within 1000 s
    QTest::addColumn<QString>("reason");

    QTest::newRow("locked: limit + grace")
        << 0ll << 30ll << QList<int> { 0 } << 35ll << QStringLiteral("locked for 35 s, locked limit 30 s");
    QTest::newRow("unlocked and locked again: counts from the new lock")
        << 0ll << 30ll << QList<int> { 0, 10, 20 } << 55ll
        << QStringLiteral("locked for 35 s, locked limit 30 s");
    QTest::newRow("unlocked for good") << 0ll << 30ll << QList<int> { 0, 10 } << -1ll << QString();
    QTest::newRow("no locked limit") << 0ll << 0ll << QList<int> { 0 } << -1ll << QString();
    QTest::newRow("the idle end first")
        << 10ll << 30ll << QList<int> { 0 } << 15ll << QStringLiteral("idle for 15 s, idle limit 10 s");
}

// SESSION_MAX_LOCKED: a session whose LockedHint stays true (PropertiesChanged)
// is ended its limit plus the grace after it was locked, with its own reason;
// unlocking it starts the count again.
void TestServiceSessionBook::lockedSessionEnded()
{
    QFETCH(qint64, idle);
    QFETCH(qint64, maxLocked);
    QFETCH(QList<int>, lockChanges);
    QFETCH(qint64, endsAfter);
    QFETCH(QString, reason);

    Policy policy { idle, 0 };
    policy.maxLocked = maxLocked;
    Fixture f(policy);
    const qint64 start = f.clock.monotonic;
    f.book.agentConnected(1);
    f.read(session(f.clock, QStringLiteral("7"), 10, 0));
    f.book.agentResolved(1, QStringLiteral("7"));
    qint64 endedAt = 0;
    QStringList ended;
    bool locked = false;
    for (const int at : lockChanges) {
        ended += f.runUntil(start + at * 1000, &endedAt);
        locked = !locked;
        SessionBook::Change change;
        change.locked = locked;
        f.book.sessionChanged(pathOf(QStringLiteral("7")), change);
    }
    m_log->mark();
    ended += f.runUntil(start + 1000 * 1000, &endedAt);
    if (endsAfter < 0) {
        QVERIFY(ended.isEmpty());
        return;
    }
    QCOMPARE(ended, QStringList { QStringLiteral("7") });
    QCOMPARE((endedAt - start) / 1000, endsAfter);
    QCOMPARE(m_log->lines(),
        QStringList {
            QStringLiteral("WARNING Session backstop: ending logind session 7 of user alice: ") + reason });
}

void TestServiceSessionBook::idleInhibitorHoldsOffTheIdleEnd_data()
{
    QTest::addColumn<qint64>("bound");
    QTest::addColumn<QString>("what"); // empty: no inhibitor
    QTest::addColumn<QString>("mode");
    QTest::addColumn<uint>("uid");
    QTest::addColumn<qint64>("releasedAfter"); // -1: held to the end
    QTest::addColumn<qint64>("endsAfter"); // seconds after the idle start
    QTest::addColumn<QStringList>("events");

    const QString idle = QStringLiteral("idle");
    const QString block = QStringLiteral("block");
    const QStringList none;
    const QStringList started { QStringLiteral("started") };
    const QStringList ranOut { QStringLiteral("started"), QStringLiteral("ran out") };
    // Idle limit 30 s, grace 5 s: without a hold the end comes at 35 s.
    QTest::newRow("no inhibitor") << 100ll << QString() << block << kUid << -1ll << 35ll << none;
    QTest::newRow("held: bound + limit") << 100ll << idle << block << kUid << -1ll << 135ll << ranOut;
    QTest::newRow("idle among other kinds")
        << 100ll << QStringLiteral("sleep:idle") << block << kUid << -1ll << 135ll << ranOut;
    QTest::newRow("released: counts from the release")
        << 100ll << idle << block << kUid << 40ll << 75ll << started;
    QTest::newRow("bound 0: ignored") << 0ll << idle << block << kUid << -1ll << 35ll << none;
    QTest::newRow("delay mode: not a hold")
        << 100ll << idle << QStringLiteral("delay") << kUid << -1ll << 35ll << none;
    QTest::newRow("sleep only: not a hold")
        << 100ll << QStringLiteral("sleep") << block << kUid << -1ll << 35ll << none;
    QTest::newRow("another uid's inhibitor") << 100ll << idle << block << kUid + 1 << -1ll << 35ll << none;
}

// An idle inhibitor of the session's uid holds the backstop's idle end off
// within the bound, the same rule as the tray's; the start of a hold and the
// bound running out come out as events naming who and why.
void TestServiceSessionBook::idleInhibitorHoldsOffTheIdleEnd()
{
    QFETCH(qint64, bound);
    QFETCH(QString, what);
    QFETCH(QString, mode);
    QFETCH(uint, uid);
    QFETCH(qint64, releasedAfter);
    QFETCH(qint64, endsAfter);
    QFETCH(QStringList, events);

    Fixture f(Policy { 30, 0 }, true, bound);
    const qint64 start = f.clock.monotonic;
    f.book.agentConnected(1);
    f.read(session(f.clock, QStringLiteral("7"), 10, 0));
    f.book.agentResolved(1, QStringLiteral("7"));
    agent::login1::Inhibitor inhibitor;
    inhibitor.what = what;
    inhibitor.who = QStringLiteral("Video call");
    inhibitor.why = QStringLiteral("A call is on");
    inhibitor.mode = mode;
    inhibitor.uid = uid;
    if (!what.isEmpty())
        f.book.inhibitorsListed({ inhibitor });
    qint64 endedAt = 0;
    QStringList ended;
    if (releasedAfter >= 0) {
        ended += f.runUntil(start + releasedAfter * 1000, &endedAt);
        f.book.inhibitorsListed({});
    }
    ended += f.runUntil(start + 1000 * 1000, &endedAt);
    QCOMPARE(ended, QStringList { QStringLiteral("7") });
    QCOMPARE((endedAt - start) / 1000, endsAfter);

    QStringList seen;
    for (const SessionBook::HoldEvent& event : f.book.takeHoldEvents()) {
        QCOMPARE(event.id, QStringLiteral("7"));
        QCOMPARE(event.who, inhibitor.who);
        QCOMPARE(event.why, inhibitor.why);
        seen.append(event.started ? QStringLiteral("started") : QStringLiteral("ran out"));
    }
    QCOMPARE(seen, events);
    QCOMPARE(f.book.holdingCount(), 0);
}

void TestServiceSessionBook::agentsHoldHoldsOffTheIdleEnd_data()
{
    QTest::addColumn<uint>("agentUid");
    QTest::addColumn<QString>("agentSession"); // the agent's logind session
    QTest::addColumn<qint64>("logindUntil"); // -1: no logind inhibitor, else held from the start until then
    QTest::addColumn<qint64>("heldFrom"); // the agent reports its hold then
    QTest::addColumn<QString>(
        "release"); // "": held on; "report": a report without it; "gone": the agent goes
    QTest::addColumn<qint64>("releasedAfter");
    QTest::addColumn<qint64>("endsAfter"); // seconds after the idle start

    const QString seven = QStringLiteral("7");
    // Idle limit 30 s, grace 5 s, bound 100 s: without a hold the end comes at 35 s.
    QTest::newRow("own agent: bound + limit") << kUid << seven << -1ll << 0ll << QString() << 0ll << 135ll;
    QTest::newRow("root's agent: a hold") << 0u << seven << -1ll << 0ll << QString() << 0ll << 135ll;
    QTest::newRow("another uid's agent: none")
        << kUid + 1 << seven << -1ll << 0ll << QString() << 0ll << 35ll;
    QTest::newRow("the agent of another session: none")
        << kUid << QStringLiteral("8") << -1ll << 0ll << QString() << 0ll << 35ll;
    QTest::newRow("reported released: counts from then")
        << kUid << seven << -1ll << 0ll << QStringLiteral("report") << 40ll << 75ll;
    QTest::newRow("agent gone: counts from then")
        << kUid << seven << -1ll << 0ll << QStringLiteral("gone") << 40ll << 75ll;
    QTest::newRow("logind's, then the agent's: one bound")
        << kUid << seven << 60ll << 60ll << QString() << 0ll << 135ll;
}

// What an agent reports it sees holding (the session bus's inhibitors)
// holds the backstop's idle end off by logind's rule: only the agent's own
// session, only as its user (or root), and one bound for both kinds.
void TestServiceSessionBook::agentsHoldHoldsOffTheIdleEnd()
{
    QFETCH(uint, agentUid);
    QFETCH(QString, agentSession);
    QFETCH(qint64, logindUntil);
    QFETCH(qint64, heldFrom);
    QFETCH(QString, release);
    QFETCH(qint64, releasedAfter);
    QFETCH(qint64, endsAfter);

    Fixture f(Policy { 30, 0 }, true, 100);
    const qint64 start = f.clock.monotonic;
    f.read(session(f.clock, QStringLiteral("7"), 10, 0));
    f.read(session(f.clock, QStringLiteral("8"), 10));
    f.book.agentConnected(1);
    f.book.agentResolved(1, agentSession);
    agent::login1::Inhibitor inhibitor;
    inhibitor.what = QStringLiteral("idle");
    inhibitor.mode = QStringLiteral("block");
    inhibitor.uid = kUid;
    if (logindUntil >= 0)
        f.book.inhibitorsListed({ inhibitor });
    qint64 endedAt = 0;
    QStringList ended = f.runUntil(start + heldFrom * 1000, &endedAt);
    f.book.agentHeld(
        1, agentUid, agent::StateReport::Hold { QStringLiteral("screensaver"), QStringLiteral("Call"), {} });
    if (logindUntil >= 0) {
        ended += f.runUntil(start + logindUntil * 1000, &endedAt);
        f.book.inhibitorsListed({});
    }
    if (!release.isEmpty()) {
        ended += f.runUntil(start + releasedAfter * 1000, &endedAt);
        if (release == QLatin1String("gone"))
            f.book.agentDisconnected(1);
        else
            f.book.agentHeld(1, agentUid, std::nullopt);
    }
    ended += f.runUntil(start + 1000 * 1000, &endedAt);
    QCOMPARE(ended, QStringList { QStringLiteral("7") });
    QCOMPARE((endedAt - start) / 1000, endsAfter);
}

QTEST_GUILESS_MAIN(TestServiceSessionBook)
#include "tst_rules_session_book.moc"
