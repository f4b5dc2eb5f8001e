// The time users ask for and admins add, per session, without a service.
#include "SessionExtensions.h"

#include <QtTest>

using agent::linux_platform::SessionExtensions;

// Checks the bookkeeping of SessionExtensions by calling it directly. Qt Test runs request() once
// for each row of request_data(): it brings a new object into the row's earlier state, makes the
// one request under test, then compares the answer with what the object reports afterwards.
// sessionsApart() instead keeps one object for two session ids, to show that they don't affect
// each other. No state passes between rows or tests, since each run builds its own object.
class TestServiceExtensions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void request_data()
    {
        // The streamed values must have exactly these column types, hence the LL suffix on the
        // qint64 ones.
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
        // The single request is still granted after the admin's 900 s, so the added time goes from
        // 900 to 1500.
        QTest::newRow("admin time uses up no request")
            << 600LL << 1 << 3600LL << 0 << 900LL << true << 0 << QString() << QString();
        QTest::newRow("extensions off") << 0LL << 2 << 3600LL << 0 << 0LL << false << 0
                                        << QStringLiteral("not allowed") << QStringLiteral("not_allowed");
        QTest::newRow("a maximum of 0 requests is off too")
            << 600LL << 0 << 3600LL << 0 << 0LL << false << 0 << QStringLiteral("not allowed")
            << QStringLiteral("not_allowed");
        // A refusal for this reason uses up nothing: both requests are still left.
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
        // Earlier grants go through request() itself, so a row's granted must not exceed its
        // maximum, or the setup fails here.
        for (int i = 0; i < granted; ++i)
            QVERIFY(extensions.request(session, allowance, maxSession).granted);
        extensions.add(session, adminSeconds);
        // Taken after the setup, so that only the request below can change it: 1200 in the "third
        // of two" row, and still 1200 after the refusal.
        const qint64 before = extensions.added(session);

        const SessionExtensions::Answer answer = extensions.request(session, allowance, maxSession);
        QCOMPARE(answer.granted, grants);
        QCOMPARE(answer.left, left);
        QCOMPARE(extensions.left(session, allowance), left);
        QCOMPARE(answer.seconds, grants ? seconds : 0);
        QCOMPARE(extensions.added(session), before + answer.seconds);
        // Only a fragment of the sentence is compared, ignoring case, while the refusal word must
        // match exactly.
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
        QCOMPARE(extensions.added(QStringLiteral("c7")), 300);
        // Forgetting drops both the 300 s and the used request of c7, and leaves c8 as it was.
        extensions.forget(QStringLiteral("c7"));
        QCOMPARE(extensions.added(QStringLiteral("c7")), 0);
        QCOMPARE(extensions.left(QStringLiteral("c7"), allowance), 1);
        QCOMPARE(extensions.added(QStringLiteral("c8")), 300);
    }
};

QTEST_GUILESS_MAIN(TestServiceExtensions)
#include "tst_service_extensions.moc"
