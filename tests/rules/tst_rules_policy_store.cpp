// The service's session policy without a running service: precedence of
// user, groups and everyone (file and run time), the configuration's
// [user:NAME] / [group:NAME] sections, and the kept state file.
#include "FakeClock.h"
#include "config/Config.h"
#include "policy/PolicyStore.h"
#include "utils/Errors.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using agent::ConfigError;
using agent::PolicySections;
using agent::linux_platform::PolicyStore;

namespace {

// Group membership as a test states it, instead of the account database.
QStringList testGroups(const QString& user)
{
    // Both have the same two groups, but only alice has a section of her own in kFile. Erin thus
    // shows what the groups alone give.
    if (user == QLatin1String("alice") || user == QLatin1String("erin"))
        return { QStringLiteral("students"), QStringLiteral("staff") };
    if (user == QLatin1String("bob"))
        return { QStringLiteral("staff"), QStringLiteral("kiosk") };
    if (user == QLatin1String("carol"))
        return { QStringLiteral("kiosk") };
    // Everybody else, such as dave, has no group and falls through to what holds for everyone.
    return {};
}

// Decodes as UTF-8 whatever the locale is, which matters for the name with a non-ASCII letter in
// keptAcrossStores.
QString u8s(const char* text)
{
    return QString::fromUtf8(text);
}

// Puts text into a file in the test's folder and returns its path. The local QFile is closed on
// return, so the content is on hand for whoever opens the path next.
QString writeFile(const QTemporaryDir& dir, const char* name, const QByteArray& text)
{
    const QString path = dir.filePath(QLatin1String(name));
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(text);
    return path;
}

// The configuration behind the precedence rows. The line before the first section holds for
// everyone, and as it sets only the idle limit, everyone's maximum stays at the default 0. Alice's
// section likewise sets only idle, so her maximum has to come from her groups. Changing a number
// here changes the expected rows and the group test at the end.
const QByteArray kFile = "SESSION_MAX_IDLE = 600\n"
                         "[group:students]\n"
                         "SESSION_MAX_IDLE = 900\n"
                         "SESSION_MAX_TIME = 28800\n"
                         "[group:staff]\n"
                         "SESSION_MAX_TIME = 36000\n"
                         "[group:kiosk]\n"
                         "SESSION_MAX_IDLE = 0\n"
                         "SESSION_MAX_TIME = 0\n"
                         "[user:alice]\n"
                         "SESSION_MAX_IDLE = 0\n";

} // namespace

// Covers the policy from both ends: the sections as Config reads them, and the answers PolicyStore
// gives from them, from changes at run time and from its kept file. Group membership is passed in
// as a function, so apart from accountGroups no test depends on the accounts of the machine.
class TestPolicyStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A slot ending in _data supplies the rows for the slot of the same name without that ending.
    void precedence_data();
    void precedence();
    void sectionErrors_data();
    void sectionErrors();
    void keptAcrossStores();
    void stateFileProblems_data();
    void stateFileProblems();
    void accountGroups();
    void groupChangeShowsAfterTheTimeToLive();
};

void TestPolicyStore::precedence_data()
{
    QTest::addColumn<QString>(
        "runTime"); // "user idle max" lines set at run time ("-" = everyone, "x" = not set)
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("expected"); // "idle source origin | max source origin"

    // An empty user asks for everyone's policy. Idle comes from the top of the file; the maximum
    // is set nowhere and is reported as a default.
    QTest::newRow("everyone: file and default")
        << u8s("") << u8s("") << u8s("600 everyone file | 0 everyone default");
    // The two limits are settled separately. Idle ends at alice's own 0, while for the maximum she
    // has nothing set and the smaller of 28800 and 36000 is taken from her groups.
    QTest::newRow("user's explicit 0 beats groups and everyone")
        << u8s("") << u8s("alice") << u8s("0 user file | 28800 group:students file");
    // Staff sets no idle limit and so has no say in it, which leaves the 900 of students. For the
    // maximum both groups have a value, and 28800 is the smaller.
    QTest::newRow("two groups: the smaller non-zero limit")
        << u8s("") << u8s("erin") << u8s("900 group:students file | 28800 group:students file");
    // For the maximum staff has 36000 and kiosk 0, and a plain minimum would wrongly pick the 0.
    // For idle only kiosk has a value, and its 0 holds against everyone's 600.
    QTest::newRow("two groups: a non-zero limit beats another group's 0; one group's 0 holds")
        << u8s("") << u8s("bob") << u8s("0 group:kiosk file | 36000 group:staff file");
    // The source and origin matter here: the maximum is 0 either way, but it must be reported as
    // the group's and not as the default.
    QTest::newRow("a group's 0 is no limit, yet it is set")
        << u8s("") << u8s("carol") << u8s("0 group:kiosk file | 0 group:kiosk file");
    QTest::newRow("no section, no group")
        << u8s("") << u8s("dave") << u8s("600 everyone file | 0 everyone default");
    // The x leaves the maximum unset, so only idle changes and the maximum still comes from the
    // group.
    QTest::newRow("run time for the user beats the user's section")
        << u8s("alice 120 x") << u8s("alice") << u8s("120 user set at run time | 28800 group:students file");
    QTest::newRow("run time for everyone beats the file's top") << u8s(
        "- 300 7200") << u8s("dave") << u8s("300 everyone set at run time | 7200 everyone set at run time");
    // Where a value was set decides only within one level. Groups stand above everyone, so kiosk's
    // 0 from the file outranks the 300 and 7200 set at run time.
    QTest::newRow("run time for everyone does not beat groups")
        << u8s("- 300 7200") << u8s("carol") << u8s("0 group:kiosk file | 0 group:kiosk file");
    QTest::newRow("run time for everyone, asked for everyone")
        << u8s("- x 7200") << u8s("") << u8s("600 everyone file | 7200 everyone set at run time");
    QTest::newRow("run time for another user changes nothing")
        << u8s("bob 1 1") << u8s("dave") << u8s("600 everyone file | 0 everyone default");
}

void TestPolicyStore::precedence()
{
    QFETCH(QString, runTime);
    QFETCH(QString, user);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    QStringList warnings;
    const agent::Config config = agent::Config::fromFile(writeFile(dir, "agent.conf", kFile), &warnings);
    // A warning would mean that part of kFile was ignored, and the rows would then fail for a
    // reason hard to see.
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    PolicyStore store(config.policies, dir.filePath(QStringLiteral("policy.conf")), testGroups);
    for (const QString& line : runTime.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList f = line.split(QLatin1Char(' '));
        // Both limits of a Change start out unset. An unset one is different from 0, which is a
        // value of its own and means no limit.
        PolicyStore::Change change;
        if (f.at(1) != QLatin1String("x"))
            change.idle = f.at(1).toLongLong();
        if (f.at(2) != QLatin1String("x"))
            change.maxSession = f.at(2).toLongLong();
        // An empty name stands for everyone, both here and in explain and effective.
        store.apply(f.at(0) == QLatin1String("-") ? QString() : f.at(0), change);
    }
    const PolicyStore::Explained e = store.explain(user);
    // The two-argument form of arg fills both places in one step, so a percent sign in a source
    // name could not be taken for a place marker.
    const QString actual = QStringLiteral("%1 %2 %3 | %4 %5 %6")
                               .arg(e.idle.seconds)
                               .arg(e.idle.source, e.idle.origin)
                               .arg(e.maxSession.seconds)
                               .arg(e.maxSession.source, e.maxSession.origin);
    QCOMPARE(actual, expected);
    // explain and effective must agree: the one tells where a value comes from, the other gives
    // just the values.
    QCOMPARE(store.effective(user).idle, e.idle.seconds);
    QCOMPARE(store.effective(user).maxSession, e.maxSession.seconds);
}

// A bad value in a policy section stops the reading with an error, whereas an unknown key or
// section is only warned about and skipped. No row expects both.
void TestPolicyStore::sectionErrors_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error"); // empty: none
    QTest::addColumn<QString>("warning"); // empty: none

    // The message has to name section, key and the text as written, so that the faulty line can be
    // found.
    QTest::newRow("bad value in a user section")
        << QByteArray("[user:alice]\nSESSION_MAX_TIME = 8h\n")
        << QStringLiteral("[user:alice] SESSION_MAX_TIME = \"8h\": not a whole number of seconds")
        << QString();
    QTest::newRow("negative value in a group section")
        << QByteArray("[group:students]\nSESSION_MAX_IDLE = -1\n")
        << QStringLiteral("[group:students] SESSION_MAX_IDLE = \"-1\"") << QString();
    QTest::newRow("another key in a section")
        << QByteArray("[group:staff]\nLOG_LEVEL = debug\n") << QString()
        << QStringLiteral("unknown key LOG_LEVEL in section [group:staff] ignored");
    // A section that is neither a user's nor a group's is no policy section. Its key is reported
    // with the section in front, joined by a slash.
    QTest::newRow("a section of another kind")
        << QByteArray("[host:x]\nSESSION_MAX_IDLE = 5\n") << QString()
        << QStringLiteral("unknown key host:x/SESSION_MAX_IDLE ignored");
}

void TestPolicyStore::sectionErrors()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    QFETCH(QString, warning);

    QTemporaryDir dir;
    const QString path = writeFile(dir, "agent.conf", text);
    QStringList warnings;
    try {
        agent::Config::fromFile(path, &warnings);
        // Reached only when nothing was thrown, which is right only for rows without an expected
        // error.
        QVERIFY2(error.isEmpty(), "no error reported");
    } catch (const ConfigError& e) {
        const QString message = QString::fromLocal8Bit(e.what());
        // The message must begin with the path of the file. The test for an empty error makes an
        // unexpected exception fail too, since contains would accept an empty string.
        QVERIFY2(
            !error.isEmpty() && message.startsWith(path + QStringLiteral(": ")) && message.contains(error),
            qPrintable(message));
    }
    // Runs after an error as well: the rows with an error also require that no warning was given.
    if (warning.isEmpty())
        QVERIFY(warnings.isEmpty());
    else
        QVERIFY2(warnings.size() == 1 && warnings.first().contains(warning),
            qPrintable(warnings.join(QLatin1Char(','))));
}

// What one store keeps, a new one (the service started again) reads back,
// names with non-ASCII letters included; a cleared user is gone.
void TestPolicyStore::keptAcrossStores()
{
    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("policy.conf"));
    {
        // The configuration is empty in both stores, so every value found later must come from the
        // kept file. The inner block ends the first store before the second one reads.
        PolicyStore store(PolicySections(), state, testGroups);
        store.apply(QStringLiteral("alice"), { 60, 3600 });
        // Only the maximum is set, so idle has to come from everyone's 900 below. The second store
        // can get this right only if unset and 0 are kept apart in the file.
        store.apply(u8s("zoë"), { std::nullopt, 7200 });
        store.apply(QString(), { 900, std::nullopt });
        store.apply(QStringLiteral("bob"), { 5, 5 });
        // clear returns whether there was something to remove: true for bob, false for a name
        // never set.
        QVERIFY(store.clear(QStringLiteral("bob")));
        QVERIFY(!store.clear(QStringLiteral("nobody-here")));
    }
    // Six calls have gone through the store by now, and no temporary file may remain, hidden ones
    // included.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("policy.conf") });
    PolicyStore again(PolicySections(), state, testGroups);
    again.loadState();
    QCOMPARE(again.effective(QStringLiteral("alice")), (PolicyStore::Policy { 60, 3600 }));
    QCOMPARE(again.effective(u8s("zoë")), (PolicyStore::Policy { 900, 7200 }));
    // Bob's own 5 and 5 are gone, so he gets everyone's 900 and the default maximum of 0.
    QCOMPARE(again.effective(QStringLiteral("bob")), (PolicyStore::Policy { 900, 0 }));
    // The origin survives the restart: a value read back from the kept file still counts as set at
    // run time, not as part of the configuration.
    QCOMPARE(again.explain(u8s("zoë")).maxSession.origin, QStringLiteral("set at run time"));
}

// A kept file that cannot be used leaves only the configuration's policy; a
// temporary file left by a write cut short is never read, and is removed.
void TestPolicyStore::stateFileProblems_data()
{
    QTest::addColumn<QByteArray>("kept"); // "-": no file
    QTest::addColumn<qint64>("aliceIdle");

    QTest::newRow("missing") << QByteArray("-") << qint64(600);
    QTest::newRow("garbage") << QByteArray("\x01\x02 not a policy\n") << qint64(600);
    // 1e3 is refused although it could be read as 1000: only plain whole numbers are taken.
    QTest::newRow("bad value") << QByteArray("[user:alice]\nSESSION_MAX_IDLE = 1e3\n") << qint64(600);
    QTest::newRow("whole") << QByteArray("[user:alice]\nSESSION_MAX_IDLE = 30\n") << qint64(30);
}

void TestPolicyStore::stateFileProblems()
{
    QFETCH(QByteArray, kept);
    QFETCH(qint64, aliceIdle);

    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("policy.conf"));
    if (kept != "-")
        writeFile(dir, "policy.conf", kept);
    // Its content is a usable policy on purpose. If it were read, alice's idle limit would be 1, a
    // value no row expects.
    const QString temp = writeFile(dir, ".policy.conf.123.1", "[user:alice]\nSESSION_MAX_IDLE = 1");
    PolicySections file;
    // The fallback that shows when the kept file gave nothing: 600 in the rows with an unusable
    // file, against 30 in the whole one.
    file.everyone.idle = 600;
    PolicyStore store(file, state, testGroups);
    store.loadState();
    QCOMPARE(store.effective(QStringLiteral("alice")).idle, aliceIdle);
    // Checked before the folder's mode is changed, so the removal belongs to loading and not to
    // the later apply.
    QVERIFY(!QFile::exists(temp));

    // A folder that others may write is not trusted with the policy.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0777) == 0);
    try {
        store.apply(QStringLiteral("alice"), { 45, std::nullopt });
        QFAIL("kept a policy in a folder writable by others");
    } catch (const agent::AgentError& e) {
        QVERIFY2(e.message().contains(QLatin1String("writable by it alone")), qPrintable(e.message()));
    }
    // The refused change must not take effect in memory either. Otherwise the service would follow
    // a limit of 45 that is lost at the next start.
    QCOMPARE(store.effective(QStringLiteral("alice")).idle, aliceIdle);
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0700) == 0);
}

// The account database: root belongs to group root.
void TestPolicyStore::accountGroups()
{
    QVERIFY(PolicyStore::accountGroups(QStringLiteral("root")).contains(QStringLiteral("root")));
    // An unknown account gives an empty list and no error, so such a user is treated like one
    // without groups.
    QVERIFY(PolicyStore::accountGroups(QStringLiteral("no-such-user-here")).isEmpty());
}

// A directory's membership changes without a reload: the store keeps a
// user's groups for GroupsTtlSeconds, one lookup per user in that time, and
// then sees the change; a reload asks again at once.
void TestPolicyStore::groupChangeShowsAfterTheTimeToLive()
{
    FakeClock clock;
    agent::Clock::setInstance(&clock);
    QTemporaryDir dir;
    QStringList warnings;
    const agent::Config config = agent::Config::fromFile(writeFile(dir, "agent.conf", kFile), &warnings);
    // The lookup below captures this list by reference, so assigning to it acts like a change in
    // the directory that the store is not told about.
    QStringList membership { QStringLiteral("students") };
    int lookups = 0;
    PolicyStore store(config.policies, QString(), [&](const QString&) {
        ++lookups;
        return membership;
    });
    // Dave has no section of his own in kFile, so his maximum depends on his group alone: students
    // 28800, staff 36000, kiosk 0.
    const QString dave = QStringLiteral("dave");

    QCOMPARE(store.effective(dave).maxSession, 28800);
    membership = QStringList { QStringLiteral("staff") };
    // One second before the time is up the old group must still answer, although the membership
    // has already changed.
    clock.advance(PolicyStore::GroupsTtlSeconds - 1);
    QCOMPARE(store.effective(dave).maxSession, 28800);
    QCOMPARE(store.effective(QString()).maxSession, 0); // everyone's: no lookup
    QCOMPARE(lookups, 1);
    // Now exactly GroupsTtlSeconds have passed since the lookup, and that already counts as too
    // old. The two questions that follow share one new lookup, which makes two in all.
    clock.advance(1);
    QCOMPARE(store.effective(dave).maxSession, 36000);
    QCOMPARE(store.effective(dave).maxSession, 36000);
    QCOMPARE(lookups, 2);

    membership = QStringList { QStringLiteral("kiosk") };
    // The clock does not move here, so the third lookup can come only from reload, which drops the
    // remembered groups even when the configuration is the same.
    store.reload(config.policies);
    QCOMPARE(store.effective(dave).maxSession, 0);
    QCOMPARE(lookups, 3);
    agent::Clock::setInstance(nullptr);
}

QTEST_GUILESS_MAIN(TestPolicyStore)
#include "tst_rules_policy_store.moc"
