// ServerIPC on the test's own event loop, driven by raw client sockets.
#include "RawPeer.h"
#include "ipc/FrameReader.h"
#include "ipc/MessageKinds.h"
#include "ipc/ServerIPC.h"
#include "utils/Errors.h"

#include <QtTest>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using agent::encodeFrame;
using agent::ServerIPC;

// QVariant can hold a ClientId only once it is declared as a metatype. The signal spies store each
// signal argument as a QVariant, and the tests read ids back with value<ServerIPC::ClientId>().
Q_DECLARE_METATYPE(agent::ServerIPC::ClientId)

namespace {

// The opening frame: a four-byte length, the kind and one version byte, six bytes in all.
const QByteArray HELLO = encodeFrame(agent::REQ_HELLO, QByteArray(1, '\1'));
const QByteArray HELLO_ANSWER = encodeFrame(agent::MSG_HELLO, QByteArray(1, '\1'));

} // namespace

// Server, spies and raw clients share the test's thread, so the server makes progress only while a
// test runs the event loop, through a QTRY_ macro, qWait() or processEvents(). Checks on what the
// server did therefore wait with QTRY_ first; plain QCOMPARE is for state that an earlier wait has
// already settled. The socket path stays the same for the whole run, because m_dir outlives the
// single tests.
class TestServerIPC : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Null until startServer() runs. Tests that build a local ServerIPC leave it and the spies
    // null, which cleanup() copes with because reset() on a null unique_ptr does nothing.
    std::unique_ptr<ServerIPC> m_server;
    std::unique_ptr<QSignalSpy> m_connected;
    std::unique_ptr<QSignalSpy> m_requests;
    std::unique_ptr<QSignalSpy> m_disconnected;

    QString path() const { return m_dir.filePath(QStringLiteral("ipc.sock")); }

    // Limits have to be passed in here, since the server takes them at construction.
    void startServer(const ServerIPC::Limits& limits = ServerIPC::Limits())
    {
        m_server = std::make_unique<ServerIPC>(limits);
        // The spies are attached before listen(), so no client can connect or send anything that
        // goes unrecorded.
        m_connected = std::make_unique<QSignalSpy>(m_server.get(), &ServerIPC::clientConnected);
        m_requests = std::make_unique<QSignalSpy>(m_server.get(), &ServerIPC::requestReceived);
        m_disconnected = std::make_unique<QSignalSpy>(m_server.get(), &ServerIPC::clientDisconnected);
        m_server->listen(path(), 0666);
    }

    // A client that has completed the opening.
    std::unique_ptr<RawClient> openClient()
    {
        auto client = std::make_unique<RawClient>(path());
        // Counted relative to the current total, since a test may open several clients. The signal
        // is expected only after HELLO has been written, so reading the count after connecting is
        // early enough.
        const int before = m_connected->count();
        client->write(HELLO);
        // The QTRY_ macros leave their function with a bare return, which would not compile in one
        // that returns a pointer. The lambda takes that return instead, so a failed wait only ends
        // the lambda and has to be picked up below through currentTestFailed().
        [&] { QTRY_COMPARE(m_connected->count(), before + 1); }();
        [&] { QTRY_COMPARE(client->received(), HELLO_ANSWER); }();
        if (QTest::currentTestFailed())
            return nullptr;
        // By now received() holds the six bytes of the server's answer, so later comparisons of
        // received() have to start with HELLO_ANSWER.
        return client;
    }

private Q_SLOTS:
    // Runs once, before the first test, and makes the type known to the run-time type system under
    // its fully qualified name.
    void initTestCase() { qRegisterMetaType<agent::ServerIPC::ClientId>("agent::ServerIPC::ClientId"); }
    void cleanup()
    {
        // Runs after each test and each data row, also after a failed one. The spies go before the
        // server whose signals they watch.
        m_connected.reset();
        m_requests.reset();
        m_disconnected.reset();
        m_server.reset();
    }

    void openingBindsPeer()
    {
        startServer();
        auto client = openClient();
        QVERIFY(client);
        // The first index picks the emission, the second the signal argument: here the id from the
        // first clientConnected.
        const auto id = m_connected->at(0).at(0).value<ServerIPC::ClientId>();
        // Client and server live in the same process, so the peer credentials must be this
        // process's own uid and pid.
        QCOMPARE(m_connected->at(0).at(1).toUInt(), uint(::getuid()));
        QCOMPARE(m_server->clients(), QList<ServerIPC::ClientId> { id });
        QCOMPARE(m_server->peerUid(id), ::getuid());
        QCOMPARE(m_server->peerPid(id), ::getpid());
        // An id that belongs to no client yields uid_t(-1) instead of an error.
        QCOMPARE(m_server->peerUid(id + 1000), uid_t(-1));
        client->close();
        QTRY_COMPARE(m_disconnected->count(), 1);
        QCOMPARE(m_server->clientCount(), 0);
    }

    void requestsAfterOpening_data()
    {
        QTest::addColumn<quint8>("kind");
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("REQ_INFORMATION") << agent::REQ_INFORMATION << QByteArray();
        QTest::newRow("REQ_LOGIN") << agent::REQ_LOGIN << QByteArrayLiteral("ann");
        QTest::newRow("REQ_LOGOUT") << agent::REQ_LOGOUT << QByteArrayLiteral("ann");
        // The kind is handed on unchanged and the payload is exactly at the limit; one byte more
        // and encodeFrame() would throw.
        QTest::newRow("largest payload") << quint8(0x99) << QByteArray(agent::IPC_MAX_PAYLOAD, 'z');
    }
    void requestsAfterOpening()
    {
        QFETCH(quint8, kind);
        QFETCH(QByteArray, payload);
        startServer();
        auto client = openClient();
        QVERIFY(client);
        // The socket buffer may not take the largest frame at once.
        const QByteArray frame = encodeFrame(kind, payload);
        // The write goes to a second thread because this one has to keep running the event loop:
        // the server reads only while QTRY_COMPARE below processes events. Were the write to block
        // on this thread, nobody would empty the socket.
        std::thread writer([&] { client->write(frame); });
        QTRY_COMPARE(m_requests->count(), 1);
        writer.join();
        // Arguments 1 and 2 of requestReceived are the kind and the payload; argument 0 is the
        // client id.
        QCOMPARE(m_requests->at(0).at(1).value<quint8>(), kind);
        QCOMPARE(m_requests->at(0).at(2).toByteArray(), payload);
    }

    void sendReachesClient_data()
    {
        QTest::addColumn<quint8>("kind");
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("MSG_DISCONNECT") << agent::MSG_DISCONNECT << QByteArray();
        QTest::newRow("MSG_MESSAGE") << agent::MSG_MESSAGE << QByteArrayLiteral("pickled");
        QTest::newRow("MSG_LOGOFF") << agent::MSG_LOGOFF << QByteArray();
        QTest::newRow("MSG_SCRIPT") << agent::MSG_SCRIPT << QByteArrayLiteral("echo \xc3\xbc");
        QTest::newRow("MSG_INFORMATION") << agent::MSG_INFORMATION << QByteArrayLiteral("pickled");
    }
    void sendReachesClient()
    {
        QFETCH(quint8, kind);
        QFETCH(QByteArray, payload);
        startServer();
        auto a = openClient();
        auto b = openClient();
        QVERIFY(a && b);
        // The first client gets the frame twice, once from send() and once from sendToAll(), the
        // second client once. For "echo \xc3\xbc" the payload is 7 bytes and the frame 12, so they
        // end up with 6 + 24 = 30 and 6 + 12 = 18 bytes.
        QVERIFY(m_server->send(m_connected->at(0).at(0).value<ServerIPC::ClientId>(), kind, payload));
        QCOMPARE(m_server->sendToAll(kind, payload), 2);
        const QByteArray frame = encodeFrame(kind, payload);
        QTRY_COMPARE(a->received(), HELLO_ANSWER + frame + frame);
        QTRY_COMPARE(b->received(), HELLO_ANSWER + frame);
    }

    void sendRefusals()
    {
        startServer();
        auto client = openClient();
        QVERIFY(client);
        const auto id = m_connected->at(0).at(0).value<ServerIPC::ClientId>();
        // Only one client has been opened, so id + 1 names nobody and send() answers false.
        QVERIFY(!m_server->send(id + 1, agent::MSG_LOGOFF));
        // One byte over the limit is reported as false too, although encodeFrame() throws for such
        // a payload; an exception escaping here would fail the test.
        QVERIFY(!m_server->send(id, agent::MSG_SCRIPT, QByteArray(agent::IPC_MAX_PAYLOAD + 1, 's')));
        // A client still in its opening is not addressable.
        RawClient early(path());
        // connectionCount() includes connections that have not sent HELLO yet. Waiting for 2 makes
        // sure the server has accepted the early client, so the 1 from sendToAll() shows it was
        // skipped and not merely unseen.
        QTRY_COMPARE(m_server->connectionCount(), 2);
        QCOMPARE(m_server->sendToAll(agent::MSG_LOGOFF), 1);
    }

    // A handler may close the very connection it is serving; frames that
    // came with the same read are then dropped.
    void handlerClosesSender()
    {
        startServer();
        // Connected after the spy from startServer(). Slots run in the order they were connected,
        // so the spy records the login before this handler closes the connection. Both objects
        // live on one thread, which makes the call direct: disconnectClient() runs while the
        // server is still emitting.
        connect(
            m_server.get(), &ServerIPC::requestReceived, this, [this](ServerIPC::ClientId id, quint8 kind) {
                if (kind == agent::REQ_LOGIN)
                    m_server->disconnectClient(id);
            });
        RawClient client(path());
        // All three frames go out in one write, so that the logout can already be in the server's
        // hands when the login handler closes the connection. The single recorded request is the
        // login.
        client.write(
            HELLO + encodeFrame(agent::REQ_LOGIN, QByteArrayLiteral("x")) + encodeFrame(agent::REQ_LOGOUT));
        QTRY_VERIFY(client.closedByPeer());
        QCOMPARE(m_requests->count(), 1);
        QCOMPARE(m_disconnected->count(), 1);
        QCOMPARE(m_server->connectionCount(), 0);
    }

    void badOpening_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("request before HELLO") << encodeFrame(agent::REQ_LOGIN, QByteArrayLiteral("root"));
        // Version 1 is the one the server accepts, as HELLO shows; here the version byte is 2.
        QTest::newRow("other version") << encodeFrame(agent::REQ_HELLO, QByteArray(1, '\2'));
        QTest::newRow("HELLO without version") << encodeFrame(agent::REQ_HELLO);
        QTest::newRow("HELLO with extra bytes")
            << encodeFrame(agent::REQ_HELLO, QByteArrayLiteral("\x01\x01"));
        QTest::newRow("service's HELLO kind") << HELLO_ANSWER;
        // A length of 0 has no room even for the kind byte, so it can never be a valid frame.
        QTest::newRow("zero-length frame") << lengthField(0);
        QTest::newRow("oversized frame") << lengthField(agent::IPC_MAX_FRAME_LENGTH + 1);
    }
    void badOpening()
    {
        QFETCH(QByteArray, bytes);
        startServer();
        RawClient client(path());
        // The valid HELLO behind the bad bytes must not rescue the connection: the first frame
        // decides.
        client.write(bytes + HELLO);
        QTRY_VERIFY(client.closedByPeer());
        QVERIFY(client.received().isEmpty());
        QCOMPARE(m_connected->count(), 0);
        // clientDisconnected is paired with clientConnected; a connection that never finished its
        // opening is dropped without either signal.
        QCOMPARE(m_disconnected->count(), 0);
        QCOMPARE(m_server->connectionCount(), 0);
    }

    void helloDeadline_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("silent client") << QByteArray();
        // Three of the six bytes, which ends inside the length field. Sending something must not
        // be enough to escape the deadline.
        QTest::newRow("half a HELLO") << HELLO.left(3);
    }
    void helloDeadline()
    {
        QFETCH(QByteArray, bytes);
        ServerIPC::Limits limits;
        // Short enough for the close to fall well inside the default wait of QTRY_VERIFY.
        limits.helloTimeoutMs = 300;
        startServer(limits);
        RawClient client(path());
        client.write(bytes);
        QTRY_VERIFY(client.closedByPeer());
        QCOMPARE(m_connected->count(), 0);
        QCOMPARE(m_server->connectionCount(), 0);
        // A client that opens in time is not affected by the deadline.
        auto good = openClient();
        // Twice the 300 ms limit, so a deadline still running after a completed opening would have
        // fired by now.
        QTest::qWait(600);
        QVERIFY(!good->closedByPeer());
    }

    // One bad peer closes its own connection and nobody else's.
    void faultClosesOnlyItsConnection_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("hangUp");
        QTest::newRow("zero-length frame") << lengthField(0) << false;
        QTest::newRow("oversized frame") << lengthField(agent::IPC_MAX_FRAME_LENGTH + 1) << false;
        QTest::newRow("huge length") << lengthField(0xffffffff) << false;
        // Announces 20 bytes and brings 5. That is no fault while the connection is open, since
        // the rest could still come, so this row has to hang up itself. The other rows are refused
        // on the length field alone.
        QTest::newRow("truncated frame") << lengthField(20) + QByteArray(5, 'x') << true;
    }
    void faultClosesOnlyItsConnection()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, hangUp);
        startServer();
        auto bad = openClient();
        auto good = openClient();
        QVERIFY(bad && good);
        // A good request and the faulty bytes in one write, so the server has to deliver the first
        // before it acts on the second.
        bad->write(encodeFrame(agent::REQ_LOGIN, QByteArrayLiteral("before")) + bytes);
        if (hangUp)
            bad->close();
        else
            QTRY_VERIFY(bad->closedByPeer());
        QTRY_COMPARE(m_disconnected->count(), 1);
        // The bad client was opened first, so emission 0 of clientConnected carries its id.
        QCOMPARE(m_disconnected->at(0).at(0), m_connected->at(0).at(0));
        // The frame before the fault was handled; the broken one was not.
        QCOMPARE(m_requests->count(), 1);
        QCOMPARE(m_requests->at(0).at(2).toByteArray(), QByteArrayLiteral("before"));
        // The other connection must still be served after the fault, not just remain open.
        good->write(encodeFrame(agent::REQ_LOGOUT, QByteArrayLiteral("good")));
        QTRY_COMPARE(m_requests->count(), 2);
        QCOMPARE(m_server->clientCount(), 1);
    }

    // Every byte in a write of its own, events processed in between.
    void partialWritesAtEveryByte()
    {
        startServer();
        RawClient client(path());
        const QByteArray stream = HELLO + encodeFrame(agent::REQ_LOGIN, QByteArrayLiteral("ann"))
            + encodeFrame(agent::REQ_INFORMATION) + encodeFrame(agent::REQ_LOGOUT, QByteArrayLiteral("ann"));
        // 6 + 8 + 5 + 8 = 27 writes. The short wait after each runs the event loop, giving the
        // server a chance to read every byte separately.
        for (char byte : stream) {
            QVERIFY(client.write(QByteArray(1, byte)));
            QTest::qWait(1);
        }
        // Three and not four: HELLO is consumed by the opening and not reported as a request.
        QTRY_COMPARE(m_requests->count(), 3);
        QCOMPARE(m_connected->count(), 1);
        QCOMPARE(m_requests->at(0).at(1).value<quint8>(), agent::REQ_LOGIN);
        QCOMPARE(m_requests->at(0).at(2).toByteArray(), QByteArrayLiteral("ann"));
        QCOMPARE(m_requests->at(1).at(1).value<quint8>(), agent::REQ_INFORMATION);
        QCOMPARE(m_requests->at(2).at(1).value<quint8>(), agent::REQ_LOGOUT);
    }

    void connectionCaps_data()
    {
        QTest::addColumn<int>("maxClients");
        QTest::addColumn<int>("perUid");
        // The other limit is set to 10 in both rows, so only the one under test can be reached.
        // The per-uid row works because all clients here run under the same uid.
        QTest::newRow("overall cap") << 2 << 10;
        QTest::newRow("per-uid cap") << 10 << 2;
    }
    void connectionCaps()
    {
        QFETCH(int, maxClients);
        QFETCH(int, perUid);
        ServerIPC::Limits limits;
        limits.maxClients = maxClients;
        limits.maxClientsPerUid = perUid;
        startServer(limits);
        auto a = openClient();
        auto b = openClient();
        QVERIFY(a && b);
        RawClient excess(path());
        excess.write(HELLO);
        QTRY_VERIFY(excess.closedByPeer());
        // The refused client gets no answer, not even to a correct HELLO.
        QVERIFY(excess.received().isEmpty());
        QCOMPARE(m_server->clientCount(), 2);
        // A freed place can be taken again.
        a->close();
        // The server learns of the close through its event loop; opening the next client before
        // that could still hit the cap.
        QTRY_COMPARE(m_server->clientCount(), 1);
        auto c = openClient();
        QVERIFY(c);
    }

    // A client that never reads fills its socket and then its queue; it is
    // dropped, and a reading client gets every message meanwhile.
    void nonReadingClientDoesNotStallOthers()
    {
        ServerIPC::Limits limits;
        // The loop below queues 64 messages of 64 KiB, about 4 MiB per client and eight times this
        // limit. The sleeping client's socket buffer takes some of it, and the rest overruns the
        // queue.
        limits.maxPendingOutput = 512 * 1024;
        startServer(limits);
        auto sleeper = openClient();
        auto reader = openClient();
        QVERIFY(sleeper && reader);
        QVERIFY(sleeper && reader);
        const auto sleeperId = m_connected->at(0).at(0).value<ServerIPC::ClientId>();
        const QByteArray payload(64 * 1024, 'm');
        const int messages = 64;
        for (int i = 0; i < messages; ++i) {
            // The return value is not checked, as it falls from 2 to 1 when the sleeper is
            // dropped.
            m_server->sendToAll(agent::MSG_MESSAGE, payload);
            // Let the server write and the reading client drain.
            QCoreApplication::processEvents();
            reader->poll();
        }
        QTRY_COMPARE(m_disconnected->count(), 1);
        QCOMPARE(m_disconnected->at(0).at(0).value<ServerIPC::ClientId>(), sleeperId);
        const QByteArray frame = encodeFrame(agent::MSG_MESSAGE, payload);
        // Each frame is 65536 + 5 bytes, so the reader ends with 6 + 64 * 65541 = 4194630 bytes:
        // nothing lost and nothing doubled.
        QTRY_COMPARE(reader->received().size(), HELLO_ANSWER.size() + messages * frame.size());
        QVERIFY(reader->received().endsWith(frame));
        QCOMPARE(m_server->clientCount(), 1);
    }

    void listenReplacesStaleSocket()
    {
        {
            RawServer stale(path()); // leaves its socket file behind
        }
        // Confirms the precondition; without a leftover file the test would prove nothing about
        // replacing one.
        QVERIFY(QFileInfo::exists(path()));
        startServer();
        QVERIFY(m_server->isListening());
        QVERIFY(openClient());
        // An orderly close() removes the socket file, unlike the raw server above.
        m_server->close();
        QVERIFY(!QFileInfo::exists(path()));
    }

    void listenRefusesNonSocket()
    {
        QFile file(path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        ServerIPC server;
        QVERIFY_EXCEPTION_THROWN(server.listen(path(), 0666), agent::IpcError);
        // The refusal must also leave the foreign file in place rather than delete it.
        QVERIFY(QFileInfo(path()).isFile());
        // Later tests listen on this same path and would be refused as well if the file stayed.
        QFile::remove(path());
    }

    void socketMode_data()
    {
        QTest::addColumn<uint>("mode");
        QTest::newRow("sessions' socket") << 0666u;
        QTest::newRow("control socket") << 0600u;
    }
    void socketMode()
    {
        QFETCH(uint, mode);
        ServerIPC server;
        server.listen(path(), mode_t(mode));
        struct stat st = {};
        QCOMPARE(::stat(QFile::encodeName(path()).constData(), &st), 0);
        QVERIFY(S_ISSOCK(st.st_mode));
        // The mask drops the file type bits and keeps the permissions. The match is exact, so the
        // process umask must not show: with umask 022, a socket left to the defaults would come
        // out as 0755.
        QCOMPARE(uint(st.st_mode & 07777), mode);
    }
};

// Creates a QCoreApplication, which supplies the event loop the server needs without requiring a
// display.
QTEST_GUILESS_MAIN(TestServerIPC)
#include "tst_ServerIPC.moc"
