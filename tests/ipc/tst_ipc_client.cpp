// ClientIPC against a real service on its own thread (TestService) and, for
// frames a real service never writes, against a raw socket server.
#include "RawPeer.h"
#include "ServiceFixture.h"
#include "TestConfig.h"
#include "TestService.h"
#include "ipc/FrameReader.h"
#include "ipc/session/ClientIPC.h"
#include "ipc/session/MessageKinds.h"
#include "service/SocketPaths.h"
#include "utils/Errors.h"

#include <QtTest>
#include <future>
#include <memory>
#include <unistd.h>

using agent::ClientIPC;
using agent::IpcError;
using agent::ServiceMessage;

namespace {

// Defaults to the version the client speaks; startFails() passes another one to provoke a
// mismatch.
QByteArray helloAnswer(quint8 version = agent::kIpcProtocolVersion)
{
    return agent::encodeFrame(agent::MSG_HELLO, QByteArray(1, char(version)));
}

// getMessage() on a thread of its own, as the link thread calls it.
std::future<std::optional<ServiceMessage>> getMessageAsync(ClientIPC& client)
{
    // std::launch::async forces a real thread; a deferred call would start only at get() and
    // ready() would never turn true. The client is captured by reference and must outlive the
    // call. The future's destructor also waits for the thread, so a test has to make getMessage()
    // return, by stop() or by ending the link.
    return std::async(std::launch::async, [&client] { return client.getMessage(); });
}

bool ready(const std::future<std::optional<ServiceMessage>>& f)
{
    // A zero timeout only polls, so QTRY_VERIFY_WITH_TIMEOUT can keep running the event loop
    // between two looks.
    return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
}

} // namespace

// The service has its own thread, so the tests may call the blocking start() and getMessage()
// directly on the test thread. Tests that need a misbehaving service first end the real one with
// m_service.reset() and then put a RawServer on the same socket path.
class TestClientIPC : public QObject
{
    Q_OBJECT

    ServiceFixture m_fixture;
    // References to the fixture's own pointers, not copies: they show whatever the fixture holds
    // at the moment, and m_service.reset() ends the fixture's service. m_fixture has to be
    // declared before them, because members are initialised in order of declaration.
    std::unique_ptr<TestConfig>& m_config = m_fixture.config;
    std::unique_ptr<TestService>& m_service = m_fixture.service;

    // start() completes the HELLO exchange before it returns and throws IpcError if that fails, so
    // a returned client is already running.
    std::unique_ptr<ClientIPC> connectedClient()
    {
        auto client = std::make_unique<ClientIPC>(agent::IPC_PORT());
        client->start();
        return client;
    }

private Q_SLOTS:
    // A fresh service for each test and each data row, so requests and clients of one cannot be
    // counted in the next.
    void init() { m_fixture.up(); }
    void cleanup() { m_fixture.down(); }

    void opening()
    {
        ClientIPC client(agent::IPC_PORT());
        QCOMPARE(client.socketPath(), m_config->socketDir() + QStringLiteral("/ipc-43910.sock"));
        QVERIFY(!client.running);
        client.start();
        QVERIFY(client.running);
        // The service keeps its list of clients on another thread, so the test waits for the entry
        // before it reads the uids.
        QVERIFY(m_service->waitForClients(1, 5000));
        QCOMPARE(m_service->clientUids(), QList<uint> { uint(::getuid()) });
        // A client that is already running refuses a second start() with an exception instead of
        // opening another connection.
        QVERIFY_EXCEPTION_THROWN(client.start(), IpcError);
    }

    void serviceToClient_data()
    {
        QTest::addColumn<quint8>("kind");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QVariant>("expected");
        const QByteArray pickled = TestService::emptyMappingPickle();
        // The type of the expected value matters as much as its content: an invalid QVariant for
        // kinds without data, raw bytes for pickled data and unknown kinds, a QString for a
        // script.
        QTest::newRow("MSG_DISCONNECT") << agent::MSG_DISCONNECT << QByteArray() << QVariant();
        QTest::newRow("MSG_MESSAGE") << agent::MSG_MESSAGE << pickled << QVariant(pickled);
        QTest::newRow("MSG_LOGOFF") << agent::MSG_LOGOFF << QByteArray() << QVariant();
        // Leading blanks and trailing newlines must survive, and the two bytes \xc3\xbc become the
        // one character ü.
        QTest::newRow("MSG_SCRIPT, UTF-8 decoded")
            << agent::MSG_SCRIPT << QByteArrayLiteral("  echo \xc3\xbc\n\n")
            << QVariant(QStringLiteral("  echo ü\n\n"));
        // An empty script is still a valid QVariant of type QString, unlike the invalid QVariant
        // of a kind without data.
        QTest::newRow("MSG_SCRIPT, empty") << agent::MSG_SCRIPT << QByteArray() << QVariant(QString());
        QTest::newRow("MSG_INFORMATION") << agent::MSG_INFORMATION << pickled << QVariant(pickled);
        QTest::newRow("unknown kind keeps raw bytes")
            << quint8(0x7f) << QByteArrayLiteral("\x00\x01") << QVariant(QByteArrayLiteral("\x00\x01"));
        QTest::newRow("largest payload") << agent::MSG_MESSAGE << QByteArray(agent::kIpcMaxPayload, 'p')
                                         << QVariant(QByteArray(agent::kIpcMaxPayload, 'p'));
    }
    void serviceToClient()
    {
        QFETCH(quint8, kind);
        QFETCH(QByteArray, payload);
        QFETCH(QVariant, expected);
        auto client = connectedClient();
        QVERIFY(m_service->waitForClients(1, 5000));
        // The return value is the number of clients reached. It is 1 only because the wait above
        // made sure the service knows this client.
        QCOMPARE(m_service->sendToAll(kind, payload), 1);
        const std::optional<ServiceMessage> message = client->getMessage();
        QVERIFY(message);
        QCOMPARE(message->msgId, kind);
        // Types are compared separately because QVariant's own comparison may convert first, and
        // then a QString and a QByteArray with the same text could pass as equal.
        QCOMPARE(message->data.userType(), expected.userType());
        QCOMPARE(message->data, expected);
        QVERIFY(client->running);
    }

    void clientToService_data()
    {
        // Selects the method to call: 0 is requestInformation(), 1 is sendLogin() and 2 is
        // sendLogout().
        QTest::addColumn<int>("call");
        QTest::addColumn<QString>("user");
        QTest::addColumn<quint8>("kind");
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("requestInformation") << 0 << QString() << agent::REQ_INFORMATION << QByteArray();
        QTest::newRow("sendLogin") << 1 << QStringLiteral("jürgen") << agent::REQ_LOGIN
                                   << QByteArrayLiteral("j\xc3\xbcrgen");
        QTest::newRow("sendLogout") << 2 << QStringLiteral("ann") << agent::REQ_LOGOUT
                                    << QByteArrayLiteral("ann");
        // An empty name is sent as a frame with no payload rather than being refused.
        QTest::newRow("sendLogin, empty name") << 1 << QString() << agent::REQ_LOGIN << QByteArray();
    }
    void clientToService()
    {
        QFETCH(int, call);
        QFETCH(QString, user);
        QFETCH(quint8, kind);
        QFETCH(QByteArray, payload);
        auto client = connectedClient();
        if (call == 0)
            QVERIFY(client->requestInformation());
        else if (call == 1)
            client->sendLogin(user);
        else
            client->sendLogout(user);
        QByteArray received;
        uint uid = 0;
        // Waits for a request of this kind and fills in its payload and the sender's uid as the
        // service saw them. The uid is this process's own, since the client runs inside the test.
        QVERIFY(m_service->waitForRequest(kind, 5000, &received, &uid));
        QCOMPARE(received, payload);
        QCOMPARE(uid, uint(::getuid()));
    }

    void informationIsAnswered()
    {
        // Set before the client asks, because the service answers on its own thread as soon as the
        // request arrives.
        m_service->setInformationPayload(QByteArrayLiteral("answer"));
        auto client = connectedClient();
        QVERIFY(client->requestInformation());
        const std::optional<ServiceMessage> message = client->getMessage();
        QVERIFY(message);
        QCOMPARE(message->msgId, agent::MSG_INFORMATION);
        QCOMPARE(message->data.toByteArray(), QByteArrayLiteral("answer"));
    }

    // The tray agent requests information and logs in before its link thread
    // first calls getMessage(); nothing sent meanwhile may be lost.
    void messagesBeforeFirstGetMessageAreKept()
    {
        m_service->setInformationPayload(QByteArrayLiteral("info"));
        auto client = connectedClient();
        QVERIFY(client->requestInformation());
        // The service must have taken the request before the two sends below; otherwise the script
        // could overtake the answer and break the expected order.
        QVERIFY(m_service->waitForRequest(agent::REQ_INFORMATION, 5000));
        QCOMPARE(m_service->sendToAll(agent::MSG_SCRIPT, QByteArrayLiteral("true")), 1);
        QCOMPARE(m_service->sendToAll(agent::MSG_LOGOFF), 1);
        QTest::qWait(200); // let everything reach the client's socket before reading
        const quint8 expected[] = { agent::MSG_INFORMATION, agent::MSG_SCRIPT, agent::MSG_LOGOFF };
        for (quint8 kind : expected) {
            const std::optional<ServiceMessage> message = client->getMessage();
            QVERIFY(message);
            QCOMPARE(message->msgId, kind);
        }
    }

    void stopWakesGetMessage()
    {
        auto client = connectedClient();
        auto pending = getMessageAsync(*client);
        // Gives the other thread time to enter getMessage(). With nothing sent it must still be
        // blocked there, or the wake-up below would prove nothing.
        QTest::qWait(100);
        QVERIFY(!ready(pending));
        client->stop();
        QTRY_VERIFY_WITH_TIMEOUT(ready(pending), 5000);
        // Being stopped is reported as an empty optional, not as an exception.
        QVERIFY(!pending.get());
        QVERIFY(!client->running);
        // Stopped stays stopped, even with a message waiting.
        m_service->sendToAll(agent::MSG_LOGOFF);
        QVERIFY(!client->getMessage());
        // A second stop() is allowed and does nothing harmful, whereas sending on a stopped client
        // throws.
        client->stop();
        QVERIFY_EXCEPTION_THROWN(client->requestInformation(), IpcError);
        QVERIFY_EXCEPTION_THROWN(client->sendLogout(QStringLiteral("ann")), IpcError);
    }

    void linkLossEndsGetMessage()
    {
        auto client = connectedClient();
        // closeAll() can only close connections the service already knows, so the client has to be
        // registered first.
        QVERIFY(m_service->waitForClients(1, 5000));
        auto pending = getMessageAsync(*client);
        QTest::qWait(100);
        m_service->closeAll();
        QTRY_VERIFY_WITH_TIMEOUT(ready(pending), 5000);
        // An orderly close by the service looks like stop() to the caller: an empty optional and
        // running false. An exception is kept for broken frames, as malformedFrames() checks.
        QVERIFY(!pending.get());
        QVERIFY(!client->running);
        QVERIFY(!client->getMessage());
    }

    // A service that says goodbye and closes: the last messages come first.
    void messagesBeforeLinkLossAreDelivered()
    {
        auto client = connectedClient();
        QVERIFY(m_service->waitForClients(1, 5000));
        m_service->sendToAll(agent::MSG_LOGOFF);
        m_service->closeAll();
        // Lets both the message and the close reach the client's socket before the first read.
        QTest::qWait(100);
        const std::optional<ServiceMessage> message = client->getMessage();
        QVERIFY(message);
        QCOMPARE(message->msgId, agent::MSG_LOGOFF);
        // The client notices the lost link only when getMessage() reads as far as the end. It
        // therefore still counts as running after the last message, and the next call returns
        // empty and clears the flag.
        QVERIFY(client->running);
        QVERIFY(!client->getMessage());
        QVERIFY(!client->running);
    }

    void startFails_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("closeAfter");
        // A fragment expected in the exception's message, which tells the different causes of
        // failure apart.
        QTest::addColumn<QString>("error");
        QTest::newRow("no answer") << QByteArray() << false << QStringLiteral("no HELLO");
        QTest::newRow("closed without answer") << QByteArray() << true << QStringLiteral("closed");
        QTest::newRow("other version") << helloAnswer(2) << false << QStringLiteral("version 2");
        QTest::newRow("answer of another kind")
            << agent::encodeFrame(agent::MSG_LOGOFF) << false << QStringLiteral("did not answer HELLO");
        QTest::newRow("HELLO without version")
            << agent::encodeFrame(agent::MSG_HELLO) << false << QStringLiteral("did not answer HELLO");
        QTest::newRow("zero-length frame") << lengthField(0) << false << QStringLiteral("length 0");
        // Five of six bytes: the length and the kind arrive, the version byte does not.
        QTest::newRow("cut inside the answer") << helloAnswer().left(5) << true << QStringLiteral("closed");
    }
    void startFails()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, closeAfter);
        QFETCH(QString, error);
        // Ends the real service so that the raw server can take over its socket path.
        m_service.reset();
        RawServer server(agent::ipcSocketPath(agent::IPC_PORT()));
        server.serveOnce(reply, closeAfter);
        ClientIPC client(agent::IPC_PORT());
        try {
            client.start();
            // Reached only if no exception came. A plain try block is used because the message
            // text has to be checked too.
            QFAIL("start() succeeded");
        } catch (const IpcError& e) {
            QVERIFY2(e.message().contains(error), qPrintable(e.message()));
        }
        QVERIFY(!client.running);
        // The client sends its HELLO first, with version 1, whatever the server then replies.
        QCOMPARE(server.hello(), agent::encodeFrame(agent::REQ_HELLO, QByteArrayLiteral("\x01")));
    }

    void startFailsWithoutService()
    {
        m_service.reset();
        ClientIPC client(agent::IPC_PORT());
        QVERIFY_EXCEPTION_THROWN(client.start(), IpcError);
        QVERIFY(!client.running);
    }

    // Frames a service never sends: each ends the link with an error from
    // getMessage(); frames before the fault still arrive.
    void malformedFrames_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("closeAfter");
        QTest::newRow("zero-length frame") << lengthField(0) + QByteArray(8, 'x') << false;
        QTest::newRow("oversized frame")
            << lengthField(agent::kIpcMaxFrameLength + 1) + QByteArray(8, 'x') << false;
        QTest::newRow("truncated frame") << lengthField(10) + QByteArray(5, 'x') << true;
        // Two of the four length bytes. Both truncated rows close the link, since an incomplete
        // frame becomes an error only when nothing more can follow.
        QTest::newRow("truncated length field") << lengthField(10).left(2) << true;
    }
    void malformedFrames()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, closeAfter);
        m_service.reset();
        RawServer server(agent::ipcSocketPath(agent::IPC_PORT()));
        // The answer, one good frame and the faulty bytes are passed as one block. start() may
        // read beyond the HELLO answer, and whatever it picks up must still be there for
        // getMessage().
        server.serveOnce(helloAnswer() + agent::encodeFrame(agent::MSG_DISCONNECT) + bytes, closeAfter);
        ClientIPC client(agent::IPC_PORT());
        client.start();
        const std::optional<ServiceMessage> first = client.getMessage();
        QVERIFY(first);
        QCOMPARE(first->msgId, agent::MSG_DISCONNECT);
        // The fault is thrown once. After that the client is stopped, and further calls return
        // empty instead of throwing again.
        QVERIFY_EXCEPTION_THROWN(client.getMessage(), IpcError);
        QVERIFY(!client.running);
        QVERIFY(!client.getMessage());
    }

    // A service that stops reading must not hang the GUI thread's sends.
    void writeToStalledServiceFails()
    {
        m_service.reset();
        RawServer server(agent::ipcSocketPath(agent::IPC_PORT()));
        server.serveOnce(helloAnswer(), false);
        ClientIPC client(agent::IPC_PORT());
        client.start();
        // The letters are ASCII, so each takes one byte in UTF-8 and a name fills half of the
        // largest payload. Up to 64 of them make 32 full payloads, meant to exceed what the socket
        // takes while nobody reads.
        const QString huge(agent::kIpcMaxPayload / 2, QLatin1Char('u'));
        bool failed = false;
        for (int i = 0; i < 64 && !failed; ++i) {
            try {
                client.sendLogin(huge);
            } catch (const IpcError& e) {
                failed = true;
                // The send has to give up by its own time limit; any other error would mean the
                // link failed for a different reason.
                QVERIFY2(e.message().contains(QStringLiteral("timed out")), qPrintable(e.message()));
            }
        }
        QVERIFY(failed);
        // A frame was cut: the link is over.
        QVERIFY(!client.getMessage());
        QVERIFY(!client.running);
    }
};

QTEST_GUILESS_MAIN(TestClientIPC)
#include "tst_ipc_client.moc"
