// Bytes from the other end of the IPC link, delivered in small pieces of
// fuzzer-chosen sizes, to both readers as they run in the programs:
//   first byte even: a client connection to a listening agent::ServerIPC
//                    (HELLO handling, request frames, the per-connection reader);
//   first byte odd:  the service's side of an agent::ClientIPC that has opened
//                    (getMessage() until the link ends or a frame is refused).
// The second byte seeds the piece sizes. Besides the sanitizers' findings,
// the server must end up with no connection left once the peer has gone.
#include "ipc/FrameReader.h"
#include "ipc/server/ServerIPC.h"
#include "ipc/session/ClientIPC.h"
#include "ipc/session/MessageKinds.h"
#include "utils/Errors.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

QCoreApplication* app = nullptr;
QTemporaryDir* folder = nullptr;
agent::ServerIPC* server = nullptr;
QString serverPath;
QString clientPath;
int clientListener = -1;

sockaddr_un addressOf(const QString& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, path.toLocal8Bit().constData(), sizeof(address.sun_path));
    return address;
}

void writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the reader has closed: fine, it refused the stream
        data += n;
        size -= size_t(n);
    }
}

// Writes data in pieces of 1..16 bytes; between pieces, step() lets the
// reader run.
template <typename Step>
void feedInPieces(int fd, const std::uint8_t* data, size_t size, unsigned seed, Step step)
{
    size_t done = 0;
    while (done < size) {
        seed = seed * 1103515245u + 12345u;
        const size_t piece = qMin(size - done, size_t(1 + (seed >> 16) % 16));
        writeAll(fd, reinterpret_cast<const char*>(data) + done, piece);
        done += piece;
        step();
    }
}

void fuzzServer(const std::uint8_t* data, size_t size, unsigned seed)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(serverPath);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        std::abort();
    feedInPieces(fd, data, size, seed, [] { QCoreApplication::processEvents(); });
    ::close(fd);
    QElapsedTimer clock;
    clock.start();
    while (server->connectionCount() > 0) {
        if (clock.elapsed() > 5000)
            std::abort(); // a connection whose peer is gone was never dropped
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
}

void fuzzClient(const std::uint8_t* data, size_t size, unsigned seed)
{
    // The service's end runs on its own thread: start() blocks for HELLO.
    std::thread service([&] {
        const int fd = ::accept4(clientListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            std::abort();
        char hello[6];
        size_t got = 0;
        while (got < sizeof(hello)) {
            const ssize_t n = ::read(fd, hello + got, sizeof(hello) - got);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        const QByteArray answer
            = agent::encodeFrame(agent::MSG_HELLO, QByteArray(1, char(agent::kIpcProtocolVersion)));
        writeAll(fd, answer.constData(), size_t(answer.size()));
        feedInPieces(fd, data, size, seed, [] {});
        ::close(fd);
    });
    agent::ClientIPC client(clientPath);
    try {
        client.start();
        while (client.getMessage()) { }
    } catch (const agent::IpcError&) { }
    client.stop();
    service.join();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    app = new QCoreApplication(*argc, *argv);
    folder = new QTemporaryDir();
    serverPath = folder->path() + QStringLiteral("/server.sock");
    clientPath = folder->path() + QStringLiteral("/client.sock");
    agent::ServerIPC::Limits limits;
    limits.helloTimeoutMs = 60000; // the fuzzer's pace, not a peer's, sets the time
    server = new agent::ServerIPC(limits);
    server->listen(serverPath, 0600);
    QObject::connect(server, &agent::ServerIPC::requestReceived,
        [](agent::ServerIPC::ClientId client, quint8 kind, const QByteArray&) {
            // Answer like the service does, so the write path runs too.
            if (kind == agent::REQ_INFORMATION)
                server->send(client, agent::MSG_INFORMATION, QByteArrayLiteral("\x80\x02}."));
        });
    clientListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(clientPath);
    if (::bind(clientListener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(clientListener, 4) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const unsigned seed = data[1];
    if (data[0] % 2 == 0)
        fuzzServer(data + 2, size - 2, seed);
    else
        fuzzClient(data + 2, size - 2, seed);
    return 0;
}
