// The time users ask for and admins add, per session, without a service.
#include "sessions/SessionExtensions.h"
#include "utils/Errors.h"

#include <QtTest>

using agent::linux_platform::SessionExtensions;

// Checks the count of extensions granted to a session and the seconds added to it. request()
// grants while the allowance lasts, add() books an admin's time without touching that allowance,
// and added() and left() read both back. The first tests work in memory; the later ones give a
// path and load the file in a second instance, as a restarted service would. There an identity of
// uid and start decides whether a kept entry still belongs to the session with that id.
class TestServiceExtensions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The left column is what remains after the call under test, so a first grant out of two
    // expects 1. The LL suffixes matter because a row's values must have exactly the type of their
    // column, here qint64.
    void request_data()
    {
        QTest::addColumn<qint64>("seconds"); // SESSION_EXTEND
        QTest::addColumn<int>("maximum"); // SESSION_EXTEND_MAX
        QTest::addColumn<qint64>("maxSession");
        QTest::addColumn<int>("granted"); // requests granted before
        QTest::addColumn<qint64>("adminSeconds"); // added by an admin before
        QTest::addColumn<bool>("grants");
        QTest::addColumn<int>("left");
        QTest::addColumn<QString>("refused");
        QTest::addColumn<QString>("refusal"); // the word an agent translates

        QTest::newRow("first of two")
            << 600LL << 2 << 3600LL << 0 << 0LL << true << 1 << QString() << QString();
        QTest::newRow("second of two: none left after")
            << 600LL << 2 << 3600LL << 1 << 0LL << true << 0 << QString() << QString();
        QTest::newRow("third of two: refused")
            << 600LL << 2 << 3600LL << 2 << 0LL << false << 0 << QStringLiteral("No more extensions")
            << QStringLiteral("none_left");
        // The maximum is 1 and 900 seconds were added before, yet the request is granted: added()
        // goes from 900 to 1500.
        QTest::newRow("admin time uses up no request")
            << 600LL << 1 << 3600LL << 0 << 900LL << true << 0 << QString() << QString();
        QTest::newRow("extensions off") << 0LL << 2 << 3600LL << 0 << 0LL << false << 0
                                        << QStringLiteral("not allowed") << QStringLiteral("not_allowed");
        QTest::newRow("a maximum of 0 requests is off too")
            << 600LL << 0 << 3600LL << 0 << 0LL << false << 0 << QStringLiteral("not allowed")
            << QStringLiteral("not_allowed");
        // This refusal leaves both requests unused, unlike the rows with extensions off, which
        // expect 0 left.
        QTest::newRow("no maximum session to move")
            << 600LL << 2 << 0LL << 0 << 0LL << false << 2 << QStringLiteral("no maximum")
            << QStringLiteral("no_maximum");
    }

    void request()
    {
        QFETCH(qint64, seconds);
        QFETCH(int, maximum);
        QFETCH(qint64, maxSession);
        QFETCH(int, granted);
        QFETCH(qint64, adminSeconds);
        QFETCH(bool, grants);
        QFETCH(int, left);
        QFETCH(QString, refused);
        QFETCH(QString, refusal);

        const SessionExtensions::Allowance allowance { seconds, maximum };
        const QString session = QStringLiteral("c7");
        SessionExtensions extensions;
        // The earlier grants have to succeed themselves, so a row's granted value must not exceed
        // its maximum.
        for (int i = 0; i < granted; ++i)
            QVERIFY(extensions.request(session, allowance, maxSession).granted);
        extensions.add(session, adminSeconds);
        // Taken after the earlier grants and the admin's time, so that the check below sees only
        // what this one request adds. For the second of two that is 600 before and 1200 after.
        const qint64 before = extensions.added(session);

        const SessionExtensions::Answer answer = extensions.request(session, allowance, maxSession);
        QCOMPARE(answer.granted, grants);
        QCOMPARE(answer.left, left);
        QCOMPARE(extensions.left(session, allowance), left);
        QCOMPARE(answer.seconds, grants ? seconds : 0);
        QCOMPARE(extensions.added(session), before + answer.seconds);
        // A granted row passes this trivially, since an empty string is contained in any string;
        // the next check is the one that demands no refusal text there.
        QVERIFY2(answer.refused.contains(refused, Qt::CaseInsensitive), qPrintable(answer.refused));
        QCOMPARE(answer.refused.isEmpty(), grants);
        QCOMPARE(answer.refusal, refusal);
    }

    // Each session has its own requests; a forgotten one starts afresh.
    void sessionsApart()
    {
        const SessionExtensions::Allowance allowance { 300, 1 };
        SessionExtensions extensions;
        QVERIFY(extensions.request(QStringLiteral("c7"), allowance, 3600).granted);
        QVERIFY(!extensions.request(QStringLiteral("c7"), allowance, 3600).granted);
        QVERIFY(extensions.request(QStringLiteral("c8"), allowance, 3600).granted);
        // Still 300: the refused second request added no time.
        QCOMPARE(extensions.added(QStringLiteral("c7")), 300);
        // Forgetting clears the added seconds and the used request together, and leaves c8 as it
        // was.
        extensions.forget(QStringLiteral("c7"));
        QCOMPARE(extensions.added(QStringLiteral("c7")), 0);
        QCOMPARE(extensions.left(QStringLiteral("c7"), allowance), 1);
        QCOMPARE(extensions.added(QStringLiteral("c8")), 300);
    }

    // What was added to logind sessions is read back by the next start;
    // connections' entries are not kept, and a session of another uid or
    // start under a kept id starts afresh.
    void keptInTheFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("extensions.json"));
        const SessionExtensions::Allowance allowance { 300, 2 };
        const SessionExtensions::Identity seven { 1000, 5000000 };
        {
            // The inner block destroys this instance before the file is read, so the next one can
            // only know what reached the disk.
            SessionExtensions extensions(path);
            QVERIFY(extensions.request(QStringLiteral("c7"), allowance, 3600, seven).granted);
            QCOMPARE(extensions.add(QStringLiteral("c7"), 30, seven), QString());
            // No identity is passed for the connection, and its time is expected to be missing
            // after the load.
            QVERIFY(extensions.request(QStringLiteral("connection 3"), allowance, 3600).granted);
        }
        SessionExtensions restored(path);
        restored.load();
        // 300 from the request plus 30 from the admin. One of two requests is left, because the
        // admin's time uses none, also after a restart.
        QCOMPARE(restored.added(QStringLiteral("c7")), 330);
        QCOMPARE(restored.left(QStringLiteral("c7"), allowance), 1);
        QCOMPARE(restored.added(QStringLiteral("connection 3")), 0);

        restored.identify(QStringLiteral("c7"), seven);
        QCOMPARE(restored.added(QStringLiteral("c7")), 330);
        // The uid is the same and only the start differs, which is enough to drop the entry.
        restored.identify(QStringLiteral("c7"), { 1000, 9000000 }); // a later session 7
        QCOMPARE(restored.added(QStringLiteral("c7")), 0);
        // A fresh load shows that identify() also removed the entry from the file, not just from
        // memory.
        SessionExtensions again(path);
        again.load();
        QCOMPARE(again.added(QStringLiteral("c7")), 0);

        // A grant under another identity starts the entry afresh as well.
        QVERIFY(again.request(QStringLiteral("c8"), allowance, 3600, seven).granted);
        QVERIFY(again.request(QStringLiteral("c8"), allowance, 3600, seven).granted);
        // Both requests of c8 are used up under uid 1000. Under uid 1001 the count starts again,
        // so this one is granted and leaves 2 - 1 = 1.
        QCOMPARE(
            again
                .request(QStringLiteral("c8"), allowance, 3600, SessionExtensions::Identity { 1001, 5000000 })
                .left,
            1);
        // Gone from logind's list: dropped from the file.
        again.keepOnly({ QStringLiteral("c9") });
        SessionExtensions last(path);
        last.load();
        QCOMPARE(last.added(QStringLiteral("c8")), 0);
    }

    // A grant that cannot be written is not made.
    void notKeptNotGranted()
    {
        QTemporaryDir dir;
        // The folder "missing" is never created, so the write has to fail.
        const QString path = dir.filePath(QStringLiteral("missing/extensions.json"));
        SessionExtensions extensions(path);
        const SessionExtensions::Identity seven { 1000, 5000000 };
        const SessionExtensions::Answer answer
            = extensions.request(QStringLiteral("c7"), { 300, 2 }, 3600, seven);
        QVERIFY(!answer.granted);
        QVERIFY2(answer.refused.contains(QLatin1String("cannot keep")), qPrintable(answer.refused));
        // add() reports failure by the text it returns; an empty string means success.
        QVERIFY(!extensions.add(QStringLiteral("c7"), 30, seven).isEmpty());
        // Neither failed call may leave a trace in memory: no seconds added, and both requests
        // still there.
        QCOMPARE(extensions.added(QStringLiteral("c7")), 0);
        QCOMPARE(extensions.left(QStringLiteral("c7"), { 300, 2 }), 2);
    }

    void unreadableFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("cut") << QByteArray("{\"sessions\": [{\"logind_session\": \"c7\"");
        // Valid JSON this time, but without the start the entry cannot be matched to a session, so
        // the load has to fail as a whole.
        QTest::newRow("an entry without its start")
            << QByteArray("{\"sessions\": [{\"logind_session\": \"c7\", \"uid\": 1000, \"seconds\": 30}]}");
    }

    void unreadableFile()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("extensions.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        SessionExtensions extensions(path);
        QVERIFY_EXCEPTION_THROWN(extensions.load(), agent::AgentError);
        // Nothing is taken over from a file that was refused, not even the 30 seconds the second
        // row spells out.
        QCOMPARE(extensions.added(QStringLiteral("c7")), 0);
    }
};

QTEST_GUILESS_MAIN(TestServiceExtensions)
#include "tst_rules_extensions.moc"
