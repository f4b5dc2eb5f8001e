// Peers of other users, run through setpriv: the kernel's peer credentials
// decide, never what a peer says. Needs root (to become the other users).
#include "TestService.h"
#include "ipc/PeerCredentials.h"
#include "ipc/session/ClientIPC.h"
#include "ipc/session/MessageKinds.h"
#include "utils/Errors.h"

#include <QtTest>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives uint(-1) for a name without an account, which initTestCase uses to skip the tests.
uint uidOf(const char* name)
{
    const passwd* pw = ::getpwnam(name);
    return pw ? uint(pw->pw_uid) : uint(-1);
}

} // namespace

// The tests share one folder and one socket path, so they depend on initTestCase having opened the
// folder to other users and on cleanup clearing the path between runs.
class TestIpcPeers : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Path of the helper's copy in m_dir; empty until initTestCase has set it.
    QString m_helper;

    QString socketPath() const { return m_dir.filePath(QStringLiteral("ipc.sock")); }

    // The helper as `user` ("root": this process's user, without setpriv).
    std::unique_ptr<QProcess> helper(const QString& user, const QStringList& args)
    {
        // The caller owns the process; destroying a QProcess kills a helper that is still running,
        // so a test that returns early leaves none behind.
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::SeparateChannels);
        if (user == QLatin1String("root")) {
            process->start(m_helper, args);
        } else {
            // The group has the user's own name, except for nobody, whose group is nogroup here.
            const QString group = user == QLatin1String("nobody") ? QStringLiteral("nogroup") : user;
            // setpriv replaces itself with the helper, so the exit code and output read later are
            // the helper's own. Clearing the groups keeps root's supplementary groups from passing
            // to it.
            process->start(QStringLiteral("setpriv"),
                QStringList { QStringLiteral("--reuid=") + user, QStringLiteral("--regid=") + group,
                    QStringLiteral("--clear-groups"), m_helper }
                    + args);
        }
        process->waitForStarted();
        return process;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase skips all the tests of the class, so none of them checks for root
        // again.
        if (::getuid() != 0)
            QSKIP("needs root to run peers as other users");
        if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("setpriv is missing");
        if (uidOf("nobody") == uint(-1) || uidOf("daemon") == uint(-1))
            QSKIP("users nobody and daemon are needed");
        // Other users must reach the helper and create sockets in the folder.
        QVERIFY(::chmod(QFile::encodeName(m_dir.path()).constData(), 01777) == 0);
        // The helper runs from a copy in the folder opened above, so the other users need no
        // access to the build folder.
        m_helper = m_dir.filePath(QStringLiteral("ipc_peer_helper"));
        QVERIFY(QFile::copy(QStringLiteral(VELMORA_BUILD_DIR "/tests/ipc_peer_helper"), m_helper));
        QVERIFY(::chmod(QFile::encodeName(m_helper).constData(), 0755) == 0);
    }

    // Runs after each data row too, so a socket file left by one service is not in the way of the
    // next, perhaps of another user.
    void cleanup() { QFile::remove(socketPath()); }

    // Who runs the service, who runs the session, and whether the session
    // accepts that service (only root or its own user).
    void clientChecksService_data()
    {
        QTest::addColumn<QString>("serviceUser");
        QTest::addColumn<QString>("sessionUser");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("service nobody, session root")
            << QStringLiteral("nobody") << QStringLiteral("root") << false;
        QTest::newRow("service daemon, session nobody")
            << QStringLiteral("daemon") << QStringLiteral("nobody") << false;
        QTest::newRow("service nobody, session nobody")
            << QStringLiteral("nobody") << QStringLiteral("nobody") << true;
        QTest::newRow("service root, session nobody")
            << QStringLiteral("root") << QStringLiteral("nobody") << true;
    }
    void clientChecksService()
    {
        QFETCH(QString, serviceUser);
        QFETCH(QString, sessionUser);
        QFETCH(bool, accepted);

        // Just one of the two is set: root's service runs inside this process, another user's in a
        // helper. Both are declared out here so that the service lives until the session is done.
        std::unique_ptr<TestService> rootService;
        std::unique_ptr<QProcess> service;
        if (serviceUser == QLatin1String("root")) {
            rootService = std::make_unique<TestService>(socketPath());
            rootService->start();
        } else {
            service = helper(serviceUser, { QStringLiteral("serve"), socketPath() });
            // The helper prints "listening" once it serves; a session started before that line
            // could find no socket to connect to.
            QVERIFY(service->waitForReadyRead(10000));
            QCOMPARE(service->readLine().trimmed(), QByteArrayLiteral("listening"));
        }

        if (sessionUser == QLatin1String("root")) {
            agent::ClientIPC client(socketPath());
            try {
                client.start();
                // Reached only if start() did not throw, so a row that expects a refusal fails
                // here.
                QVERIFY(accepted);
            } catch (const agent::IpcError& e) {
                QVERIFY2(!accepted, e.what());
                // The refusal must name the uid the service really runs under, which shows that
                // the check used the peer's credentials.
                QVERIFY2(e.message().contains(QString::number(uidOf(qPrintable(serviceUser)))), e.what());
            }
        } else {
            auto session = helper(sessionUser, { QStringLiteral("client"), socketPath(), sessionUser });
            QVERIFY(session->waitForFinished(10000));
            const QByteArray out = session->readAllStandardOutput();
            // The helper's exit code carries the verdict: 0 if the session accepted the service.
            // On a refusal its output must also give the reason, so that another failure does not
            // pass for one.
            QCOMPARE(session->exitCode() == 0, accepted);
            if (!accepted)
                QVERIFY2(out.contains("neither root nor this user"), out.constData());
        }
        if (service) {
            // Closing the helper's standard input is what tells it to stop; it must then end by
            // itself with code 0.
            service->closeWriteChannel();
            QVERIFY(service->waitForFinished(10000));
            QCOMPARE(service->exitCode(), 0);
        }
    }

    // The service binds each connection to the connecting process's uid: a
    // session of nobody that claims to be root is still nobody.
    void serviceBindsPeerUid()
    {
        TestService service(socketPath());
        service.start();
        // The process runs as nobody, while the last argument, the name it announces, is root.
        auto session = helper(
            QStringLiteral("nobody"), { QStringLiteral("client"), socketPath(), QStringLiteral("root") });
        QVERIFY(session->waitForFinished(10000));
        QCOMPARE(session->exitCode(), 0);
        QByteArray name;
        // Starts as root's uid, so the comparison with nobody below fails if the value is never
        // filled in.
        uint uid = 0;
        QVERIFY(service.waitForRequest(agent::REQ_LOGIN, 5000, &name, &uid));
        QCOMPARE(name, QByteArrayLiteral("root"));
        QCOMPARE(uid, uidOf("nobody"));
        // ... which the service's rule then refuses.
        QVERIFY(!agent::mayAnnounceUser(uid, QString::fromUtf8(name)));
    }

    void announceRule_data()
    {
        QTest::addColumn<uint>("peerUid");
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("own account") << uidOf("nobody") << QStringLiteral("nobody") << true;
        QTest::newRow("another account") << uidOf("nobody") << QStringLiteral("daemon") << false;
        QTest::newRow("root's account") << uidOf("nobody") << QStringLiteral("root") << false;
        QTest::newRow("empty name") << uidOf("nobody") << QString() << false;
        // Such a uid has no account name to compare with; the empty name announced must not count
        // as a match for it.
        QTest::newRow("uid without account") << 4000000u << QString() << false;
        QTest::newRow("root announces anyone") << 0u << QStringLiteral("ann") << true;
    }
    void announceRule()
    {
        QFETCH(uint, peerUid);
        QFETCH(QString, user);
        QFETCH(bool, allowed);
        // The rule is called directly with a uid and a name, so these rows need no socket and no
        // helper.
        QCOMPARE(agent::mayAnnounceUser(uid_t(peerUid), user), allowed);
    }
};

QTEST_GUILESS_MAIN(TestIpcPeers)
#include "tst_ipc_peers.moc"
