// Places on the service's sockets after a stop: clients that connected while
// the service was stopped (SIGSTOP) and gave up before it went on hold no
// place of their uid's cap once it runs again, so a live client connecting
// with them is served at once. The real service, raw sockets.
#include "Daemon.h"
#include "TestConfig.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace service_test;

namespace {

// A connected socket to path, or -1. Connecting to a stopped service works:
// the kernel holds the connection in the listen backlog.
int connectTo(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    ::strncpy(address.sun_path, native.constData(), sizeof(address.sun_path) - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

bool sendHello(int fd)
{
    const char hello[] = { 0, 0, 0, 2, char(0x80), 1 };
    return ::send(fd, hello, sizeof(hello), MSG_NOSIGNAL) == ssize_t(sizeof(hello));
}

// Waits for the service's HELLO; false when the connection closes or nothing comes in time.
bool helloAnswered(int fd, int timeoutMs)
{
    pollfd p { fd, POLLIN, 0 };
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    char reply[6] = {};
    return ::recv(fd, reply, sizeof(reply), MSG_WAITALL) == ssize_t(sizeof(reply)) && reply[4] == 0
        && reply[5] == 1;
}

} // namespace

class TestServiceAdmission : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void goneClientsHoldNoPlace_data()
    {
        QTest::addColumn<bool>("control");
        QTest::addColumn<int>("cap"); // per uid
        // The session socket's cap set low on the command line, the control
        // socket's is its own (16 per uid).
        QTest::newRow("session socket") << false << 4;
        QTest::newRow("control socket") << true << 16;
    }

    void goneClientsHoldNoPlace()
    {
        QFETCH(bool, control);
        QFETCH(int, cap);

        TestConfig config({ QStringLiteral("LOG_LEVEL = debug") });
        Daemon daemon(config);
        QVERIFY2(
            daemon.start({ QStringLiteral("--max-sessions-per-uid=%1").arg(cap) }), qPrintable(daemon.log()));
        const QString path = control ? daemon.controlSocket() : daemon.ipcSocket();

        QCOMPARE(::kill(pid_t(daemon.pid()), SIGSTOP), 0);
        // Twice the cap of clients that say HELLO, wait in vain and go.
        for (int i = 0; i < 2 * cap; ++i) {
            const int fd = connectTo(path);
            QVERIFY(fd >= 0);
            QVERIFY(sendHello(fd));
            ::close(fd);
        }
        const int live = connectTo(path);
        QVERIFY(live >= 0);
        QVERIFY(sendHello(live));
        QCOMPARE(::kill(pid_t(daemon.pid()), SIGCONT), 0);

        QElapsedTimer timer;
        timer.start();
        const bool answered = helloAnswered(live, 5000);
        qInfo("live client answered %s after %lld ms", answered ? "yes" : "no", timer.elapsed());
        ::close(live);
        QVERIFY2(answered, qPrintable(daemon.log()));
        QVERIFY2(
            !daemon.log().contains(QLatin1String("connections of that uid open")), qPrintable(daemon.log()));
        QCOMPARE(daemon.stop(), 0);
    }
};

QTEST_MAIN(TestServiceAdmission)
#include "tst_service_admission.moc"
