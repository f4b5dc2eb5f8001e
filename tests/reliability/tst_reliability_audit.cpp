// The audit trail against a local user who would erase it, and on a full
// disk, from outside against the real service: refused logins with names of
// 1 MiB, a login/logout loop from one uid, and STATE_DIR on a small tmpfs in
// the service's own mount namespace that fills in the middle of a record.
// The attacks run VELMORA_AUDIT_ATTACK_SECONDS (default 5; 60 by hand);
// what they did is printed with "figure:" for the closing notes, and
// VELMORA_COMPARE_DAEMON=<another build's daemon> runs them against that one.
#include "Daemon.h"
#include "PeerTool.h"
#include "TestConfig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

using service_test::Daemon;
using service_test::PeerTool;
using service_test::runCtl;

namespace {

int attackSeconds()
{
    const int seconds = qEnvironmentVariableIntValue("VELMORA_AUDIT_ATTACK_SECONDS");
    return seconds > 0 ? seconds : 5;
}

// What velmora-agentctl --json audit answers.
QJsonArray jsonAudit()
{
    const service_test::CtlResult result = runCtl({ QStringLiteral("--json"), QStringLiteral("audit") });
    return QJsonDocument::fromJson(result.out.toUtf8()).array();
}

// The records admins and the service made (not the sessions'), each as its
// JSON text: what no local user may push out.
QSet<QByteArray> adminRecords(const QJsonArray& records)
{
    QSet<QByteArray> out;
    for (const QJsonValue& value : records) {
        const QString event = value.toObject().value(QLatin1String("event")).toString();
        if (event == QLatin1String("control") || event == QLatin1String("policy")
            || event == QLatin1String("message") || event.startsWith(QLatin1String("schedule_")))
            out.insert(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
    return out;
}

// Bytes of every file of the trail in folder.
qint64 trailBytes(const QString& folder)
{
    qint64 bytes = 0;
    for (const QFileInfo& file : QDir(folder).entryInfoList({ QStringLiteral("audit*") }, QDir::Files))
        bytes += file.size();
    return bytes;
}

// Records of the sessions' file(s) written for uid.
int recordsOfUid(const QString& folder, uint uid)
{
    int count = 0;
    const QByteArray needle = ",\"uid\":" + QByteArray::number(uid);
    for (const QFileInfo& info :
        QDir(folder).entryInfoList({ QStringLiteral("audit-sessions.jsonl*") }, QDir::Files)) {
        QFile file(info.filePath());
        if (file.open(QIODevice::ReadOnly))
            count += int(file.readAll().count(needle));
    }
    return count;
}

// Earlier records of every kind admins make: messages, a policy, a planned
// logoff set and cancelled.
void adminsAtWork()
{
    for (int i = 0; i < 3; ++i)
        QCOMPARE(runCtl({ QStringLiteral("message"), QStringLiteral("earlier %1").arg(i) }).status, 0);
    QCOMPARE(runCtl({ QStringLiteral("policy"), QStringLiteral("--user"), QStringLiteral("carol"),
                        QStringLiteral("--idle"), QStringLiteral("600") })
                 .status,
        0);
    const service_test::CtlResult plan = runCtl(
        { QStringLiteral("--json"), QStringLiteral("logoff"), QStringLiteral("--in"), QStringLiteral("3h") });
    QCOMPARE(plan.status, 0);
    const QString id
        = QJsonDocument::fromJson(plan.out.toUtf8()).object().value(QLatin1String("id")).toString();
    QVERIFY(!id.isEmpty());
    QCOMPARE(runCtl({ QStringLiteral("schedule"), QStringLiteral("--cancel"), id }).status, 0);
}

uint nobodyUid()
{
    const passwd* nobody = ::getpwnam("nobody");
    return nobody ? nobody->pw_uid : 65534;
}

} // namespace

class TestReliabilityAudit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        if (!service_test::runningAsRoot())
            QSKIP("needs root to run the attacker as another user");
    }
    void erasingTheTrail_data();
    void erasingTheTrail();
    void fullDiskTearsNoRecord();
};

// nobody announces names of about 1 MiB (refused: not its account), or logs
// in and out in a loop: every earlier record of the admins is still read
// with velmora-agentctl audit, and the trail grows by a bounded amount.
void TestReliabilityAudit::erasingTheTrail_data()
{
    QTest::addColumn<QStringList>("attack"); // peer_tool.py's mode and its arguments after the socket
    QTest::newRow("refused logins with 1 MiB names")
        << QStringList { QStringLiteral("names"), QStringLiteral("1048000") };
    QTest::newRow("login/logout loop") << QStringList { QStringLiteral("reconnect") };
}

void TestReliabilityAudit::erasingTheTrail()
{
    QFETCH(QStringList, attack);
    TestConfig config;
    service_test::openToOtherUsers(config);
    Daemon daemon(config);
    if (!qEnvironmentVariableIsEmpty("VELMORA_COMPARE_DAEMON"))
        daemon.setLauncher({ QStringLiteral("sh"), QStringLiteral("-c"),
            QStringLiteral("shift; exec \"$VELMORA_COMPARE_DAEMON\" \"$@\""), QStringLiteral("sh") });
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    adminsAtWork();
    if (QTest::currentTestFailed())
        return;
    const QSet<QByteArray> earlier = adminRecords(jsonAudit());
    QVERIFY(earlier.size() >= 7);
    const qint64 bytesBefore = trailBytes(config.stateDir());

    QStringList arguments { attack.first(), daemon.ipcSocket() };
    arguments += attack.mid(1);
    PeerTool attacker(config, arguments, QStringLiteral("nobody"), QStringLiteral("nogroup"));
    QVERIFY2(attacker.waitReady(), qPrintable(attacker.output()));
    // The attack lasts its time: nothing to wait for but the clock.
    QTest::qWait(attackSeconds() * 1000);
    QVERIFY(attacker.finish());
    const qint64 growth = trailBytes(config.stateDir()) - bytesBefore;

    const QSet<QByteArray> after = adminRecords(jsonAudit());
    QSet<QByteArray> lost = earlier;
    lost.subtract(after);
    const int written = recordsOfUid(config.stateDir(), nobodyUid());
    qInfo("figure: %s for %d s (%s): the trail grew by %lld bytes, %d records of uid %u written; "
          "%lld of %lld earlier admin records readable",
        qPrintable(QString::fromLatin1(QTest::currentDataTag())), attackSeconds(),
        qPrintable(attacker.output().trimmed().replace(QLatin1Char('\n'), QLatin1Char(' '))), growth, written,
        nobodyUid(), qlonglong(earlier.size() - lost.size()), qlonglong(earlier.size()));
    QVERIFY2(lost.isEmpty(), lost.isEmpty() ? "" : lost.values().first().constData());
    // A minute's budget (60 records of the sessions, some hundred bytes
    // each) per minute begun, and the counts of what was left out.
    const int minutes = 1 + attackSeconds() / 60;
    QVERIFY2(written <= 60 * minutes, qPrintable(QString::number(written)));
    QVERIFY2(growth < minutes * 64 * 1024, qPrintable(QString::number(growth)));

    // Stopped, the service writes what it left out.
    QCOMPARE(daemon.stop(), 0);
    const QString sessions = config.stateDir() + QStringLiteral("/audit-sessions.jsonl");
    QFile file(sessions);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString trail = QString::fromUtf8(file.readAll());
    const QRegularExpressionMatch dropped = QRegularExpression(
        QStringLiteral("uid %1: (\\d+) records of kind (login|logout) dropped in the last minute")
            .arg(nobodyUid()))
                                                .match(trail);
    QVERIFY2(dropped.hasMatch(), qPrintable(trail.right(2000)));
    qInfo("figure: %s", qPrintable(dropped.captured(0)));
}

// STATE_DIR on a tmpfs of 64 KiB in the service's own mount namespace
// (reached from here through /proc/<pid>/root), filled up so that a record
// is cut in the middle: the failure says what happened (not "Success"), and
// once there is room the next record is a line of its own.
void TestReliabilityAudit::fullDiskTearsNoRecord()
{
    TestConfig config;
    Daemon daemon(config);
    daemon.setLauncher(
        { QStringLiteral("unshare"), QStringLiteral("--mount"), QStringLiteral("--propagation"),
            QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
            QStringLiteral("mount -t tmpfs -o size=64k,mode=0700 tmpfs \"$0\" && exec \"$@\""),
            config.stateDir() });
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    const QString state = QStringLiteral("/proc/%1/root%2").arg(daemon.pid()).arg(config.stateDir());
    const QString path = state + QStringLiteral("/audit.jsonl");
    // Records until the last page of the file has less room than a record.
    // Each is written just after the tool has its answer: counted before
    // the file is measured.
    const auto records = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
    };
    for (int i = 1; i <= 60; ++i) {
        QCOMPARE(runCtl({ QStringLiteral("sessions") }).status, 0);
        QTRY_VERIFY(records() >= i);
        if (4096 - QFileInfo(path).size() % 4096 <= 100)
            break;
    }
    QVERIFY(4096 - QFileInfo(path).size() % 4096 <= 100);

    // Every other page taken.
    const QByteArray fillerPath = QFile::encodeName(state + QStringLiteral("/filler"));
    const int filler = ::open(fillerPath.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(filler >= 0);
    const QByteArray page(4096, 'f');
    while (::write(filler, page.constData(), size_t(page.size())) > 0) { }
    QCOMPARE(errno, ENOSPC);
    ::close(filler);

    // The message history cannot be written either: the tool is told so
    // (status 1), and the message's records are tried all the same.
    const QString mark = QStringLiteral("a-message-whose-record-does-not-fit");
    QCOMPARE(
        runCtl({ QStringLiteral("message"), QStringLiteral("--user"), mark, QStringLiteral("hi") }).status,
        1);
    QVERIFY2(daemon.waitForLog(QStringLiteral("Cannot write the audit file")), qPrintable(daemon.log()));
    const QString failure
        = daemon.log().split(QLatin1Char('\n')).filter(QStringLiteral("Cannot write the audit file")).first();
    QVERIFY2(failure.contains(QLatin1String("short write")) && !failure.contains(QLatin1String("Success")),
        qPrintable(failure));

    QVERIFY(QFile::remove(QFile::decodeName(fillerPath)));
    // Messages are taken again once their history is written again.
    QVERIFY2(daemon.waitForLog(QStringLiteral("The message history")
                     + QStringLiteral(" %1/messages.json is written again").arg(config.stateDir()),
                 15000),
        qPrintable(daemon.log()));
    QCOMPARE(runCtl({ QStringLiteral("message"), QStringLiteral("--user"), QStringLiteral("after"),
                        QStringLiteral("hi") })
                 .status,
        0);
    QVERIFY2(daemon.waitForLog(QStringLiteral("is written again")), qPrintable(daemon.log()));

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    int torn = 0;
    int after = 0;
    for (const QByteArray& line : lines.mid(0, lines.size() - 1)) {
        QJsonParseError error {};
        const QJsonObject record = QJsonDocument::fromJson(line, &error).object();
        if (error.error != QJsonParseError::NoError) {
            ++torn;
            continue;
        }
        if (record.value(QLatin1String("user")) == QLatin1String("after"))
            ++after;
    }
    QCOMPARE(torn, 1);
    // The message's record and its command's.
    QCOMPARE(after, 2);
    QVERIFY(lines.last().isEmpty());
    QCOMPARE(daemon.stop(), 0);
    qInfo("figure: full STATE_DIR: %s; %d torn line, the next records whole",
        qPrintable(failure.section(QLatin1String("] "), 1)), torn);
}

QTEST_GUILESS_MAIN(TestReliabilityAudit)
#include "tst_reliability_audit.moc"
