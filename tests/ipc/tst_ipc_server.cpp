// ServerIPC on the test's own event loop, driven by raw client sockets.
#include "RawPeer.h"
#include "ipc/FrameReader.h"
#include "ipc/server/ServerIPC.h"
#include "ipc/session/MessageKinds.h"
#include "log/Logger.h"
#include "utils/Errors.h"

#include <QtTest>
#include <atomic>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using agent::encodeFrame;
using agent::ServerIPC;

Q_DECLARE_METATYPE(agent::ServerIPC::ClientId)

namespace {

const QByteArray HELLO = encodeFrame(agent::REQ_HELLO, QByteArray(1, '\1'));
const QByteArray HELLO_ANSWER = encodeFrame(agent::MSG_HELLO, QByteArray(1, '\1'));
const uid_t kNobody = 65534;

// What a service does to reach everyone: send() to each connection that
// completed HELLO; how many took it.
int sendToAll(ServerIPC& server, quint8 kind, const QByteArray& payload = {})
{
    int reached = 0;
    for (const ServerIPC::ClientId id : server.clients())
        reached += server.send(id, kind, payload) ? 1 : 0;
    return reached;
}

} // namespace

class TestServerIPC : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<ServerIPC> m_server;
    std::unique_ptr<QSignalSpy> m_connected;
    std::unique_ptr<QSignalSpy> m_requests;
    std::unique_ptr<QSignalSpy> m_disconnected;

    QString path() const { return m_dir.filePath(QStringLiteral("ipc.sock")); }

    // A client of another uid: the kernel records the effective uid at
    // connect time, so the test switches it only for the connect.
    std::unique_ptr<RawClient> connectAs(uid_t uid)
    {
        if (::setresuid(uid_t(-1), uid, uid_t(-1)) != 0)
            return nullptr;
        auto client = std::make_unique<RawClient>(path());
        if (::setresuid(uid_t(-1), 0, uid_t(-1)) != 0)
            qFatal("cannot become root again");
        return client;
    }

    void startServer(const ServerIPC::Limits& limits = ServerIPC::Limits())
    {
        m_server = std::make_unique<ServerIPC>(limits);
        m_connected = std::make_unique<QSignalSpy>(m_server.get(), &ServerIPC::clientConnected);
        m_requests = std::make_unique<QSignalSpy>(m_server.get(), &ServerIPC::requestReceived);
        m_disconnected = std::make_unique<QSignalSpy>(m_server.get(), &ServerIPC::clientDisconnected);
        m_server->listen(path(), 0666);
    }

    // A client that has completed the opening.
    std::unique_ptr<RawClient> openClient()
    {
        auto client = std::make_unique<RawClient>(path());
        const int before = m_connected->count();
        client->write(HELLO);
        [&] { QTRY_COMPARE(m_connected->count(), before + 1); }();
        [&] { QTRY_COMPARE(client->received(), HELLO_ANSWER); }();
        if (QTest::currentTestFailed())
            return nullptr;
        return client;
    }

    // The frames of the test's uid handled so far, once the server has had
    // 300 ms more to go beyond its budget: every frame, HELLO included, is
    // paid from it, so they stay within the burst plus the rate over the time
    // since clock started (a test failure otherwise).
    int handledWithinBudget(const ServerIPC::Limits& limits, const QElapsedTimer& clock)
    {
        QTest::qWait(300);
        const int handled = m_requests->count() + m_connected->count();
        const double allowed
            = limits.requestBurstPerUid + limits.requestsPerSecondPerUid * clock.elapsed() / 1000.0;
        [&] {
            QVERIFY2(handled <= allowed + 1,
                qPrintable(QStringLiteral("%1 frames handled in %2 ms").arg(handled).arg(clock.elapsed())));
        }();
        return handled;
    }

private Q_SLOTS:
    void initTestCase() { qRegisterMetaType<agent::ServerIPC::ClientId>("agent::ServerIPC::ClientId"); }
    void cleanup()
    {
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
        const auto id = m_connected->at(0).at(0).value<ServerIPC::ClientId>();
        QCOMPARE(m_connected->at(0).at(1).toUInt(), uint(::getuid()));
        QCOMPARE(m_server->clients(), QList<ServerIPC::ClientId> { id });
        QCOMPARE(m_server->peerUid(id), ::getuid());
        QCOMPARE(m_server->peerPid(id), ::getpid());
        QCOMPARE(m_server->peerUid(id + 1000), uid_t(-1));
        client->close();
        QTRY_COMPARE(m_disconnected->count(), 1);
        QCOMPARE(m_server->clients().size(), 0);
    }

    void requestsAfterOpening_data()
    {
        QTest::addColumn<quint8>("kind");
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("REQ_INFORMATION") << agent::REQ_INFORMATION << QByteArray();
        QTest::newRow("REQ_LOGIN") << agent::REQ_LOGIN << QByteArrayLiteral("ann");
        QTest::newRow("REQ_LOGOUT") << agent::REQ_LOGOUT << QByteArrayLiteral("ann");
        QTest::newRow("largest payload") << quint8(0x99) << QByteArray(agent::kIpcMaxPayload, 'z');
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
        std::thread writer([&] { client->write(frame); });
        QTRY_COMPARE(m_requests->count(), 1);
        writer.join();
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
        QVERIFY(m_server->send(m_connected->at(0).at(0).value<ServerIPC::ClientId>(), kind, payload));
        QCOMPARE(sendToAll(*m_server, kind, payload), 2);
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
        QVERIFY(!m_server->send(id + 1, agent::MSG_LOGOFF));
        QVERIFY(!m_server->send(id, agent::MSG_SCRIPT, QByteArray(agent::kIpcMaxPayload + 1, 's')));
        // A client still in its opening is not addressable.
        RawClient early(path());
        QTRY_COMPARE(m_server->connectionCount(), 2);
        QCOMPARE(sendToAll(*m_server, agent::MSG_LOGOFF), 1);
    }

    // A handler may close the very connection it is serving; frames that
    // came with the same read are then dropped.
    void handlerClosesSender()
    {
        startServer();
        connect(
            m_server.get(), &ServerIPC::requestReceived, this, [this](ServerIPC::ClientId id, quint8 kind) {
                if (kind == agent::REQ_LOGIN)
                    m_server->disconnectClient(id);
            });
        RawClient client(path());
        client.write(
            HELLO + encodeFrame(agent::REQ_LOGIN, QByteArrayLiteral("x")) + encodeFrame(agent::REQ_LOGOUT));
        QTRY_VERIFY(client.closedByPeer());
        QCOMPARE(m_requests->count(), 1);
        QCOMPARE(m_disconnected->count(), 1);
        QCOMPARE(m_server->connectionCount(), 0);
    }

    // A peer that hangs up right after its last requests (an agent's logout
    // on its way out) has every one of them handled, though the answer to an
    // earlier one can no longer reach it.
    void requestsBeforeHangUpAreHandled()
    {
        startServer();
        connect(
            m_server.get(), &ServerIPC::requestReceived, this, [this](ServerIPC::ClientId id, quint8 kind) {
                if (kind == agent::REQ_INFORMATION)
                    QVERIFY(!m_server->send(id, agent::MSG_INFORMATION, QByteArrayLiteral("pickled")));
            });
        auto client = openClient();
        QVERIFY(client);
        client->write(encodeFrame(agent::REQ_INFORMATION)
            + encodeFrame(agent::REQ_LOGIN, QByteArrayLiteral("ann"))
            + encodeFrame(agent::REQ_LOGOUT, QByteArrayLiteral("ann")));
        client->close();
        QTRY_COMPARE(m_disconnected->count(), 1);
        QCOMPARE(m_requests->count(), 3);
        QCOMPARE(m_requests->at(2).at(1).value<quint8>(), agent::REQ_LOGOUT);
        QCOMPARE(m_server->connectionCount(), 0);
    }

    void badOpening_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("request before HELLO") << encodeFrame(agent::REQ_LOGIN, QByteArrayLiteral("root"));
        QTest::newRow("other version") << encodeFrame(agent::REQ_HELLO, QByteArray(1, '\2'));
        QTest::newRow("HELLO without version") << encodeFrame(agent::REQ_HELLO);
        QTest::newRow("HELLO with extra bytes")
            << encodeFrame(agent::REQ_HELLO, QByteArrayLiteral("\x01\x01"));
        QTest::newRow("service's HELLO kind") << HELLO_ANSWER;
        QTest::newRow("zero-length frame") << lengthField(0);
        QTest::newRow("oversized frame") << lengthField(agent::kIpcMaxFrameLength + 1);
    }
    void badOpening()
    {
        QFETCH(QByteArray, bytes);
        startServer();
        RawClient client(path());
        client.write(bytes + HELLO);
        QTRY_VERIFY(client.closedByPeer());
        QVERIFY(client.received().isEmpty());
        QCOMPARE(m_connected->count(), 0);
        QCOMPARE(m_disconnected->count(), 0);
        QCOMPARE(m_server->connectionCount(), 0);
    }

    void helloDeadline_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("silent client") << QByteArray();
        QTest::newRow("half a HELLO") << HELLO.left(3);
    }
    void helloDeadline()
    {
        QFETCH(QByteArray, bytes);
        ServerIPC::Limits limits;
        limits.helloTimeoutMs = 300;
        startServer(limits);
        RawClient client(path());
        client.write(bytes);
        QTRY_VERIFY(client.closedByPeer());
        QCOMPARE(m_connected->count(), 0);
        QCOMPARE(m_server->connectionCount(), 0);
        // A client that opens in time is not affected by the deadline.
        auto good = openClient();
        QTest::qWait(600);
        QVERIFY(!good->closedByPeer());
    }

    // One bad peer closes its own connection and nobody else's.
    void faultClosesOnlyItsConnection_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("hangUp");
        QTest::newRow("zero-length frame") << lengthField(0) << false;
        QTest::newRow("oversized frame") << lengthField(agent::kIpcMaxFrameLength + 1) << false;
        QTest::newRow("huge length") << lengthField(0xffffffff) << false;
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
        bad->write(encodeFrame(agent::REQ_LOGIN, QByteArrayLiteral("before")) + bytes);
        if (hangUp)
            bad->close();
        else
            QTRY_VERIFY(bad->closedByPeer());
        QTRY_COMPARE(m_disconnected->count(), 1);
        QCOMPARE(m_disconnected->at(0).at(0), m_connected->at(0).at(0));
        // The frame before the fault was handled; the broken one was not.
        QCOMPARE(m_requests->count(), 1);
        QCOMPARE(m_requests->at(0).at(2).toByteArray(), QByteArrayLiteral("before"));
        good->write(encodeFrame(agent::REQ_LOGOUT, QByteArrayLiteral("good")));
        QTRY_COMPARE(m_requests->count(), 2);
        QCOMPARE(m_server->clients().size(), 1);
    }

    // Every byte in a write of its own, events processed in between.
    void partialWritesAtEveryByte()
    {
        startServer();
        RawClient client(path());
        const QByteArray stream = HELLO + encodeFrame(agent::REQ_LOGIN, QByteArrayLiteral("ann"))
            + encodeFrame(agent::REQ_INFORMATION) + encodeFrame(agent::REQ_LOGOUT, QByteArrayLiteral("ann"));
        for (char byte : stream) {
            QVERIFY(client.write(QByteArray(1, byte)));
            QTest::qWait(1);
        }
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
        QVERIFY(excess.received().isEmpty());
        QCOMPARE(m_server->clients().size(), 2);
        // A freed place can be taken again.
        a->close();
        QTRY_COMPARE(m_server->clients().size(), 1);
        auto c = openClient();
        QVERIFY(c);
    }

    // A client that never reads fills its socket and then its queue; it is
    // dropped, and a reading client gets every message meanwhile.
    void nonReadingClientDoesNotStallOthers()
    {
        ServerIPC::Limits limits;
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
            sendToAll(*m_server, agent::MSG_MESSAGE, payload);
            // Let the server write and the reading client drain.
            QCoreApplication::processEvents();
            reader->poll();
        }
        QTRY_COMPARE(m_disconnected->count(), 1);
        QCOMPARE(m_disconnected->at(0).at(0).value<ServerIPC::ClientId>(), sleeperId);
        const QByteArray frame = encodeFrame(agent::MSG_MESSAGE, payload);
        QTRY_COMPARE(reader->received().size(), HELLO_ANSWER.size() + messages * frame.size());
        QVERIFY(reader->received().endsWith(frame));
        QCOMPARE(m_server->clients().size(), 1);
    }

    // A client that asks without reading the answers is not read further
    // while they wait: what the server holds for it stays small, and another
    // client is answered meanwhile.
    void askingWithoutReadingIsNotRead()
    {
        startServer();
        connect(m_server.get(), &ServerIPC::requestReceived, m_server.get(),
            [this](ServerIPC::ClientId id, quint8, const QByteArray&) {
                m_server->send(id, agent::MSG_INFORMATION, QByteArray(1024, 'i'));
            });
        auto flooder = openClient();
        auto other = openClient();
        QVERIFY(flooder && other);
        const QByteArray request = encodeFrame(agent::REQ_INFORMATION);
        std::atomic<bool> stop { false };
        std::thread writer([&] {
            QByteArray burst;
            for (int i = 0; i < 1000; ++i)
                burst += request;
            for (int i = 0; i < 20 && !stop; ++i)
                flooder->write(burst);
        });
        QTest::qWait(500);
        const int handled = m_requests->count();
        other->write(request);
        QTRY_COMPARE(other->received().size(),
            HELLO_ANSWER.size() + encodeFrame(agent::MSG_INFORMATION, QByteArray(1024, 'i')).size());
        QTest::qWait(500);
        // The flooder's socket buffers hold a few hundred answers; beyond
        // them and the output cap, nothing more of it was handled.
        QVERIFY2(m_requests->count() <= handled + 1 + 70, qPrintable(QString::number(m_requests->count())));
        QCOMPARE(m_disconnected->count(), 0);
        stop = true;
        flooder->close();
        writer.join();
    }

    // Requests of one uid are metered: a burst, then the rate.
    void requestRatePerUid()
    {
        ServerIPC::Limits limits;
        limits.requestBurstPerUid = 20;
        limits.requestsPerSecondPerUid = 50;
        startServer(limits);
        auto client = openClient();
        QVERIFY(client);
        QByteArray burst;
        for (int i = 0; i < 100; ++i)
            burst += encodeFrame(agent::REQ_INFORMATION);
        client->write(burst);
        QTest::qWait(200);
        const int early = m_requests->count();
        QVERIFY2(early >= 19 && early <= 40, qPrintable(QString::number(early)));
        // None is lost: the rest comes at the rate.
        QTRY_COMPARE_WITH_TIMEOUT(m_requests->count(), 100, 10000);
        QCOMPARE(m_disconnected->count(), 0);
    }

    // One uid has one request budget however it spreads its requests over
    // connections: at once over several, or closing and connecting again
    // (each time its connection count goes from 0 to 1). What the server
    // handled stays within the burst plus the rate over the time taken.
    void requestBudgetIsTheUids_data()
    {
        QTest::addColumn<int>("connections");
        QTest::addColumn<int>("requestsEach");
        QTest::addColumn<bool>("reconnect");
        QTest::newRow("several connections at once") << 6 << 40 << false;
        // A connection is closed once the server has handled what it sent,
        // so few requests each keep the loop quick.
        QTest::newRow("reconnect loop") << 20 << 2 << true;
    }
    void requestBudgetIsTheUids()
    {
        QFETCH(int, connections);
        QFETCH(int, requestsEach);
        QFETCH(bool, reconnect);
        ServerIPC::Limits limits;
        limits.requestBurstPerUid = 20;
        limits.requestsPerSecondPerUid = 20;
        startServer(limits);
        QByteArray requests;
        for (int i = 0; i < requestsEach; ++i)
            requests += encodeFrame(agent::REQ_INFORMATION);
        QElapsedTimer clock;
        clock.start();
        std::vector<std::unique_ptr<RawClient>> open;
        for (int i = 0; i < connections; ++i) {
            auto client = std::make_unique<RawClient>(path());
            const int before = m_requests->count();
            QVERIFY(client->write(HELLO + requests));
            if (reconnect) {
                // Served, then gone before the next connects.
                QTRY_COMPARE_WITH_TIMEOUT(m_requests->count(), before + requestsEach, 10000);
                client->close();
                QTRY_COMPARE(m_server->connectionCount(), 0);
            } else {
                open.push_back(std::move(client));
            }
        }
        const int handled = handledWithinBudget(limits, clock);
        QVERIFY(handled >= limits.requestBurstPerUid);
    }

    // The uid's state outlives its connections until its budget has filled up
    // again: one that spent its burst, went away for longer than a sweep (at
    // most 1 s) but far shorter than the refill (4 s), and came back gets only
    // what the rate gave it meanwhile, not a fresh burst.
    void requestBudgetSurvivesAShortAbsence()
    {
        ServerIPC::Limits limits;
        limits.requestBurstPerUid = 20;
        limits.requestsPerSecondPerUid = 5;
        startServer(limits);
        const auto requests = [](int count) {
            QByteArray frames;
            for (int i = 0; i < count; ++i)
                frames += encodeFrame(agent::REQ_INFORMATION);
            return frames;
        };
        QElapsedTimer clock;
        clock.start();
        {
            // HELLO and 19 requests: the whole burst, all served before it goes.
            RawClient first(path());
            QVERIFY(first.write(HELLO + requests(limits.requestBurstPerUid - 1)));
            QTRY_COMPARE(m_requests->count(), limits.requestBurstPerUid - 1);
            first.close();
            QTRY_COMPARE(m_server->connectionCount(), 0);
        }
        QTest::qWait(1500);
        RawClient second(path());
        QVERIFY(second.write(HELLO + requests(40)));
        QTRY_COMPARE(m_connected->count(), 2);
        handledWithinBudget(limits, clock);
    }

    // Another uid has a budget of its own: a uid that spent all of its own
    // holds nobody else back. New connections are metered per uid too.
    void otherUidsKeepTheirBudget()
    {
        ServerIPC::Limits limits;
        limits.requestBurstPerUid = 10;
        limits.requestsPerSecondPerUid = 1;
        limits.connectionBurstPerUid = 3;
        limits.connectionsPerSecondPerUid = 1;
        limits.helloTimeoutMs = 5000;
        startServer(limits);
        QVERIFY(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755) == 0);
        QByteArray requests;
        for (int i = 0; i < 50; ++i)
            requests += encodeFrame(agent::REQ_INFORMATION);
        auto own = openClient();
        QVERIFY(own);
        QVERIFY(own->write(requests));
        QTRY_VERIFY(m_requests->count() >= limits.requestBurstPerUid - 1);

        std::vector<std::unique_ptr<RawClient>> others;
        for (int i = 0; i < 5; ++i) {
            others.push_back(connectAs(kNobody));
            QVERIFY(others.back() && others.back()->connected());
            others.back()->write(HELLO + encodeFrame(agent::REQ_LOGIN, "nobody"));
        }
        const auto ofNobody = [&](const QSignalSpy& spy) {
            return int(std::count_if(spy.begin(), spy.end(), [&](const QList<QVariant>& call) {
                return m_server->peerUid(call.at(0).value<ServerIPC::ClientId>()) == kNobody;
            }));
        };
        // nobody's first three connections are served at once, the others
        // wait for its connection budget.
        QTRY_COMPARE(ofNobody(*m_requests), 3);
        QTest::qWait(300);
        QCOMPARE(ofNobody(*m_connected), 3);
        QTRY_COMPARE_WITH_TIMEOUT(ofNobody(*m_connected), 4, 1500);
    }

    // A frame begun and never finished, and a frame that would pass the
    // memory budget, each close their connection only.
    void unfinishedAndOversizedFrames_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("unfinished past the deadline") << lengthField(1000) + QByteArray(10, 'x');
        QTest::newRow("over the uid's budget") << lengthField(1000000) + QByteArray(100 * 1024, 'x');
    }
    void unfinishedAndOversizedFrames()
    {
        QFETCH(QByteArray, bytes);
        ServerIPC::Limits limits;
        limits.frameDeadlineMs = 300;
        limits.inputBudgetPerUid = 64 * 1024;
        startServer(limits);
        auto bad = openClient();
        auto good = openClient();
        QVERIFY(bad && good);
        std::thread writer([&] { bad->write(bytes); });
        QTRY_VERIFY(bad->closedByPeer());
        writer.join();
        QCOMPARE(m_disconnected->count(), 1);
        good->write(encodeFrame(agent::REQ_LOGIN, "ann"));
        QTRY_COMPARE(m_requests->count(), 1);
    }

    // The last places are kept for preferred peers holding no connection.
    void placesKeptForOtherUsers()
    {
        ServerIPC::Limits limits;
        limits.maxClients = 3;
        limits.reservedClients = 1;
        startServer(limits);
        m_server->setPreferredPeer([](uid_t, pid_t) { return true; });
        auto a = openClient();
        auto b = openClient();
        QVERIFY(a && b);
        // This uid already holds connections: the kept place is not for it.
        RawClient third(path());
        third.write(HELLO);
        QTRY_VERIFY(third.closedByPeer());
        QCOMPARE(m_server->clients().size(), 2);
    }

    // At the descriptor limit accepting pauses instead of spinning, says so
    // once, and takes the waiting connection when descriptors are free again.
    void descriptorLimitPausesAccepting()
    {
        QTemporaryDir logDir;
        const QString logPath = logDir.filePath(QStringLiteral("log"));
        QVERIFY(agent::logger.setFile(logPath));
        startServer();
        RawClient waiting(path());
        waiting.write(HELLO);
        rlimit saved {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        const int probe = ::dup(0);
        ::close(probe);
        rlimit low = saved;
        low.rlim_cur = rlim_t(probe); // every descriptor below is taken
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
        QTest::qWait(2500);
        QCOMPARE(m_server->connectionCount(), 0);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        QTRY_COMPARE_WITH_TIMEOUT(waiting.received(), HELLO_ANSWER, 5000);
        agent::logger.setFile(QString());
        QFile log(logPath);
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QCOMPARE(text.count("accepting paused"), 1);
        QCOMPARE(text.count("accept works again"), 1);
    }

    // The caps are lowered to what the descriptor limit allows.
    void capsFitTheDescriptorLimit()
    {
        rlimit saved {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit low = saved;
        low.rlim_cur = 512;
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
        startServer();
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        QCOMPARE(m_server->limits().maxClients, 512 - 64);
        QCOMPARE(m_server->limits().maxClientsPerUid, 64);
    }

    void listenReplacesStaleSocket()
    {
        {
            RawServer stale(path()); // leaves its socket file behind
        }
        QVERIFY(QFileInfo::exists(path()));
        startServer();
        QVERIFY(m_server->isListening());
        QVERIFY(openClient());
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
        QVERIFY(QFileInfo(path()).isFile());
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
        QCOMPARE(uint(st.st_mode & 07777), mode);
    }
};

QTEST_GUILESS_MAIN(TestServerIPC)
#include "tst_ipc_server.moc"
