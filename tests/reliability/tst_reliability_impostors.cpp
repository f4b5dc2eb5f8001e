// Impostors and bad peers against the real tray agent and service: a fake
// service of another user, a dead service's socket path, hostile pickles from
// a service that has gone bad. (Spoofed logins and non-root control commands
// against the real service are covered in tests/service.)
#include "AgentProcess.h"
#include "Daemon.h"
#include "PeerTool.h"
#include "ReliabilityHelpers.h"
#include "TestConfig.h"
#include "TestService.h"
#include "ipc/pickle/Pickle.h"
#include "ipc/session/MessageKinds.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <csignal>
#include <memory>
#include <pwd.h>
#include <unistd.h>

using namespace reliability;
using service_test::PeerTool;

namespace {

// The information answer's log line. hostilePickles waits for it before it sends the first
// payload, so the agent is connected and at rest by then.
const QString kAgentWaiting = QStringLiteral("Got Message on User Space: 5:");
const QString kIpcError = QStringLiteral("Got error on IPC thread");

// Pickle's four-byte lengths have the low byte first: 1024 becomes 00 04 00 00. Each char() cast
// keeps just the lowest eight bits of the shifted number.
QByteArray littleEndian32(quint32 n)
{
    QByteArray bytes;
    bytes.append(char(n)).append(char(n >> 8)).append(char(n >> 16)).append(char(n >> 24));
    return bytes;
}

// {'level': 'info', 'message': <value>} in protocol 2, the value's opcodes given.
QByteArray messageWith(const QByteArray& valueOpcodes)
{
    // Protocol header, empty dict, mark, then key and value texts, each X with its four-byte
    // length. The closing u stores what lies above the mark as pairs, and the dot ends the pickle.
    // QByteArrayLiteral takes its size from the array, so the zero bytes inside the literal are
    // kept.
    return QByteArrayLiteral("\x80\x02}(X\x05\x00\x00\x00levelX\x04\x00\x00\x00infoX\x07\x00\x00\x00message")
        + valueOpcodes + QByteArrayLiteral("u.");
}

// Nested lists that share their children through the memo: each level holds
// the level below ten times, so the result would hold 10^levels strings.
QByteArray memoExpansion(int levels)
{
    // Level 0 is a list of one 1024-byte text, put in memo slot 0.
    QByteArray p = QByteArrayLiteral("(X") + littleEndian32(1024) + QByteArray(1024, 'a')
        + QByteArrayLiteral("lq\x00");
    // A level costs 24 bytes: a mark, ten two-byte fetches of the slot below, and the list with
    // its own slot number. Nine levels make a value of 1249 bytes. Slot numbers are one byte, so
    // levels must stay below 256.
    for (int level = 1; level <= levels; ++level) {
        p += '(';
        for (int i = 0; i < 10; ++i)
            p += QByteArrayLiteral("h") + char(level - 1);
        p += QByteArrayLiteral("lq") + char(level);
    }
    return messageWith(p);
}

} // namespace

// The first two tests build their own configuration and processes and need root. The rows of
// hostilePickles share the members below, which the first row creates and cleanupTestCase takes
// down.
class TestImpostors : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void serviceImpostorOfAnotherUser();
    void deadServiceSocketPathNotTakeable();
    void hostilePickles_data();
    void hostilePickles();
    void cleanupTestCase();

private:
    // One agent for every hostile pickle: each must leave it working.
    std::unique_ptr<TestConfig> m_config;
    // Declared between configuration and agent, so that even without cleanupTestCase's resets the
    // agent is destroyed first and the configuration last.
    std::unique_ptr<TestService> m_service;
    std::unique_ptr<AgentProcess> m_agent;
};

// Checks that the agent refuses a listener by its owner: nobody holds the very path the agent
// connects to, and the agent must give up without sending or accepting anything.
void TestImpostors::serviceImpostorOfAnotherUser()
{
    if (!service_test::runningAsRoot())
        QSKIP("needs root to run the impostor as nobody");
    TestConfig config;
    service_test::openToOtherUsers(config);
    const passwd* nobody = ::getpwnam("nobody");
    QVERIFY(nobody);
    // The impostor can write where the service's socket belongs.
    QCOMPARE(::chown(QFile::encodeName(config.socketDir()).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    // No real service runs here that could be asked for its path, so it is put together from the
    // configuration.
    const QString socket = config.socketDir() + QStringLiteral("/ipc-%1.sock").arg(config.config().IPC_PORT);
    const QString record = config.dir() + QStringLiteral("/impostor.record");
    const QString marker = config.dir() + QStringLiteral("/impostor-script-ran");
    QFile recordFile(record);
    // Created beforehand with read and write for others, so that the impostor, running as nobody,
    // can write to it. The marker is not created: its existence alone would show that a script
    // ran.
    QVERIFY(recordFile.open(QIODevice::WriteOnly));
    recordFile.setPermissions(
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther | QFileDevice::WriteOther);
    recordFile.close();
    PeerTool impostor(config, { QStringLiteral("impostor"), socket, record, marker },
        QStringLiteral("nobody"), QStringLiteral("nogroup"));
    // The impostor must be listening before the agent starts, or early attempts would find no
    // socket and the record would hold fewer than ten lines.
    QVERIFY2(impostor.waitReady(), qPrintable(impostor.output()));

    AgentProcess agent(config, QStringLiteral("agent"));
    QVERIFY(agent.start());
    // Ten attempts two seconds apart, then the agent gives up.
    QVERIFY2(agent.waitForExit(60000), qPrintable(agent.log()));
    QCOMPARE(agent.exitCode(), 1);
    QCOMPARE(agent.count(QStringLiteral("IPC Server is not reachable"), AgentProcess::Match::Anywhere), 10);
    QVERIFY2(
        agent.log().contains(QLatin1String("No connection to service, exiting.")), qPrintable(agent.log()));
    QVERIFY(!agent.log().contains(QLatin1String("Displaying message")));
    QVERIFY(!agent.log().contains(QLatin1String("Got Message")));
    QVERIFY(!QFileInfo::exists(marker));

    // The agent did reach the impostor, and told it nothing, not even HELLO.
    QFile recorded(record);
    QVERIFY(recorded.open(QIODevice::ReadOnly));
    // Without trimmed() a final newline would add an empty eleventh entry.
    const QList<QByteArray> lines = recorded.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), 10);
    for (const QByteArray& line : lines)
        QCOMPARE(line, QByteArrayLiteral("accepted 0"));
}

// SIGKILL leaves the service no chance to remove its sockets, so their paths stay behind. Only the
// folder's owner and mode then keep another user from putting a socket there.
void TestImpostors::deadServiceSocketPathNotTakeable()
{
    if (!service_test::runningAsRoot())
        QSKIP("needs root to try the path as nobody");
    TestConfig config;
    service_test::openToOtherUsers(config);
    service_test::Daemon daemon(config);
    QVERIFY2(daemon.start(), qPrintable(daemon.log()));
    // Creating or removing a name needs write permission on the folder, not on the socket, hence
    // the check of the folder itself.
    const QFileInfo folder(config.socketDir());
    QCOMPARE(folder.ownerId(), 0u);
    QVERIFY(!(folder.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther)));

    QCOMPARE(daemon.stop(SIGKILL), -1);
    QVERIFY(QFileInfo::exists(daemon.ipcSocket()));
    for (const QString& path : { daemon.ipcSocket(), daemon.controlSocket() }) {
        PeerTool taker(
            config, { QStringLiteral("bind"), path }, QStringLiteral("nobody"), QStringLiteral("nogroup"));
        // EACCES means that permission was refused; a path merely in use would give another error
        // and prove nothing about the folder.
        QVERIFY(taker.waitForExit());
        QCOMPARE(taker.output().trimmed(), QStringLiteral("denied EACCES"));
    }
}

// This run's own: another run on the machine at the same time removes or
// creates only its own.
static QString pickleRanMarker()
{
    return QDir::tempPath()
        + QStringLiteral("/velmora-pickle-ran-%1").arg(QCoreApplication::applicationPid());
}

void TestImpostors::hostilePickles_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("payload");

    // Each would create this file if anything in it were run.
    const QByteArray touch = "touch " + QFile::encodeName(pickleRanMarker());

    QTest::newRow("GLOBAL + REDUCE, protocol 0")
        << int(agent::MSG_MESSAGE) << QByteArray("cos\nsystem\n(S'" + touch + "'\ntR.");
    QTest::newRow("GLOBAL + REDUCE inside the mapping, protocol 2")
        << int(agent::MSG_MESSAGE)
        << messageWith("cposix\nsystem\nX" + littleEndian32(quint32(touch.size())) + touch + "\x85R");
    QTest::newRow("STACK_GLOBAL + REDUCE, protocol 4")
        << int(agent::MSG_MESSAGE)
        << QByteArray("\x80\x04\x8c\x02os\x8c\x06system\x93\x8c" + QByteArray(1, char(touch.size())) + touch
               + "\x85R.");
    QTest::newRow("INST, protocol 0")
        << int(agent::MSG_MESSAGE) << QByteArray("(S'" + touch + "'\nios\nsystem\n.");
    QTest::newRow("GLOBAL + BUILD in the session policy") << int(agent::MSG_INFORMATION)
                                                          << QByteArray("\x80\x02"
                                                                        "cos\nsystem\n}b.");
    QTest::newRow("text of 4 GiB announced") << int(
        agent::MSG_MESSAGE) << messageWith(QByteArrayLiteral("X") + littleEndian32(0xffffffffu) + "abc");
    QTest::newRow("bytes of 2^63 announced")
        << int(agent::MSG_MESSAGE)
        << QByteArray("\x80\x04\x8e" + QByteArray(7, '\xff') + QByteArray(1, '\x7f') + "abc.");
    QTest::newRow("integer of 2 GiB announced") << int(
        agent::MSG_MESSAGE) << messageWith(QByteArrayLiteral("\x8b") + littleEndian32(0x7fffffffu) + "\x01");
    QTest::newRow("frame of 2^62 announced")
        << int(agent::MSG_MESSAGE)
        << QByteArray("\x80\x04\x95" + QByteArray(7, '\0') + QByteArray(1, '\x40') + "}.");
    QTest::newRow("memo expansion to 10^9 texts") << int(agent::MSG_MESSAGE) << memoExpansion(9);
    QTest::newRow("lists nested 100000 deep")
        << int(agent::MSG_MESSAGE) << messageWith(QByteArray(100000, ']') + QByteArray(99999, 'a'));
}

void TestImpostors::hostilePickles()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, payload);
    const QString marker = pickleRanMarker();
    QFile::remove(marker);

    if (!m_agent) {
        m_config = std::make_unique<TestConfig>();
        m_service = std::make_unique<TestService>();
        m_service->start();
        m_agent = std::make_unique<AgentProcess>(*m_config, QStringLiteral("agent"));
        QVERIFY(m_agent->start());
        QVERIFY2(m_agent->waitForLog(kAgentWaiting, 30000), qPrintable(m_agent->log()));
    }
    QVERIFY2(m_agent->running(), qPrintable(m_agent->log()));
    const int errors = m_agent->count(kIpcError, AgentProcess::Match::Anywhere);
    const QString text
        = QStringLiteral("still here after %1").arg(QString::fromUtf8(QTest::currentDataTag()));

    QCOMPARE(m_service->sendToAll(quint8(kind), payload), 1);
    QCOMPARE(m_service->sendToAll(agent::MSG_MESSAGE,
                 agent::pickle::dumps({ { QStringLiteral("level"), QStringLiteral("info") },
                     { QStringLiteral("message"), text } })),
        1);
    QVERIFY2(m_agent->waitForLog(QStringLiteral("Displaying message: %1, level: info").arg(text), 15000),
        qPrintable(m_agent->log()));
    QCOMPARE(m_agent->count(kIpcError, AgentProcess::Match::Anywhere), errors + 1);
    QVERIFY(!QFileInfo::exists(marker));
    QVERIFY(m_agent->running());
}

void TestImpostors::cleanupTestCase()
{
    // m_agent is null when no hostilePickles row was run, for instance when a single other test is
    // chosen on the command line.
    if (m_agent && m_agent->running()) {
        ::kill(pid_t(m_agent->pid()), SIGTERM);
        QVERIFY(m_agent->waitForExit(10000));
        QCOMPARE(m_agent->exitCode(), 0);
    }
    // The agent goes first, while the service and configuration it was started with still exist.
    m_agent.reset();
    m_service.reset();
    m_config.reset();
}

QTEST_MAIN(TestImpostors)
#include "tst_reliability_impostors.moc"
