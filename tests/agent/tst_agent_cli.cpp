// The tray agent's command line and its start-up failures, run as a user runs it.
#include "AgentProcess.h"
#include "ServiceFixture.h"
#include "TestDesktop.h"
#include "ipc/FrameReader.h"
#include "ipc/session/MessageKinds.h"
#include "service/SocketPaths.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QtTest>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Compared with the whole message of the first log line, so a version change has to touch this
// text together with the version strings in helpAndVersion_data.
const QString kInitializing = QStringLiteral("Initializing Velmora Agent, version: 1.0.0");
// Expected in two places: on standard output when help is asked for, and as a line of the log
// after a usage error.
const QString kUsage = QStringLiteral("usage: VelmoraAgentUser [-h] [-d] [-f] [-v]");

// QT_QPA_PLATFORM goes as well: a value such as offscreen would let Qt start with no X server, and
// the cases without a display would prove nothing.
QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return env;
}

// A service that answers HELLO and then reads nothing more: it shuts its
// receiving side first, so the agent's next write (the information request)
// fails with EPIPE, deterministically.
class DeafService
{
public:
    // The socket is listening before the constructor returns, so an agent started afterwards can
    // connect even if the thread has not reached accept4 yet. No service may still hold the path,
    // or bind fails and listening() stays false.
    explicit DeafService(const QString& path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = QFile::encodeName(path);
        // qstrncpy cuts a path that is too long and still writes the closing zero byte, so it
        // can't run past sun_path.
        qstrncpy(address.sun_path, bytes.constData(), sizeof(address.sun_path));
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || ::listen(m_fd, 4) != 0) {
            ::close(m_fd);
            // With -1 listening() reports the failure, and the destructor doesn't close the
            // descriptor a second time.
            m_fd = -1;
            return;
        }
        m_thread = std::thread([this] { serve(); });
    }
    // The order matters: the thread uses both descriptors, so they are closed only after the join.
    // Closing them earlier could leave it polling a number that has since been given to another
    // file. The thread sees m_stop after at most one 50 ms poll.
    ~DeafService()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        // The connection is held open until here. The agent therefore sees no end of file on its
        // reading side, and its failed write is what ends the start-up.
        if (m_conn >= 0)
            ::close(m_conn);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool listening() const { return m_fd >= 0; }
    bool answered() const { return m_answered; }

private:
    // Waits in slices of 50 ms so that a stop request is noticed. A hang-up or an error on the
    // descriptor also counts as readable; the read that follows then returns 0 or less and serve()
    // leaves. An interrupted poll is simply repeated.
    bool waitReadable(int fd)
    {
        while (!m_stop) {
            pollfd p { fd, POLLIN, 0 };
            if (::poll(&p, 1, 50) > 0)
                return true;
        }
        return false;
    }
    // Serves a single connection and then ends. Each early return leaves m_answered false, which
    // the test sees through answered().
    void serve()
    {
        if (!waitReadable(m_fd))
            return;
        m_conn = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (m_conn < 0)
            return;
        QByteArray hello;
        // Takes exactly 6 bytes, in whatever pieces they arrive: after 4 bytes the next read asks
        // for 2. The buffer of 16 is therefore never overrun.
        while (hello.size() < 6 && waitReadable(m_conn)) {
            char buffer[16];
            const ssize_t n = ::read(m_conn, buffer, size_t(6 - hello.size()));
            if (n <= 0)
                return;
            hello.append(buffer, int(n));
        }
        ::shutdown(m_conn, SHUT_RD);
        // The answer must follow the shutdown. Sent first, it would leave a gap in which the
        // agent's request could still be accepted, and its write would succeed.
        const QByteArray answer
            = agent::encodeFrame(agent::MSG_HELLO, QByteArray(1, char(agent::kIpcProtocolVersion)));
        // Only a frame written in full counts as answered; a short or failed write leaves the flag
        // false.
        m_answered = ::write(m_conn, answer.constData(), size_t(answer.size())) == answer.size();
    }

    int m_fd = -1;
    // Written by the service thread and read by the destructor after the join, so it needs no
    // lock.
    int m_conn = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop { false };
    // Atomic because the service thread sets it while the test's thread reads it.
    std::atomic<bool> m_answered { false };
};

// The error records; the backtrace lines of an exception record are left out.
QStringList errorMessages(AgentProcess& agent)
{
    // Callers check the number of errors and pick them by index, so backtrace lines, whose number
    // can vary, would shift every position. The order of the log is kept.
    QStringList out;
    for (const QString& line : agent.lines())
        if (AgentProcess::levelOf(line) == QLatin1String("ERROR")
            && !AgentProcess::messageOf(line).startsWith(QLatin1String("    at ")))
            out << AgentProcess::messageOf(line);
    return out;
}

// The closing error of a failed start, whether the service can't be reached, the information
// request can't be sent or the user lookup fails.
const QString kNotRunning = QStringLiteral(
    "Velmora Service is not running, or it can't contact with Velmora Server. User Tools stopped");
// Only its absence is checked, so that check has meaning only while this text matches the agent's
// own wording.
const QString kLostConnection = QStringLiteral("Lost connection with Service, closing program");

} // namespace

class TestAgentCli : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before every data row too, so clientCount() and requests() start from a
    // new fixture each time.
    void init() { m_fixture.up(); }
    // Runs even when a failed check has left the test early. down() must cope with a service that
    // the test has already reset, as serviceDown does.
    void cleanup() { m_fixture.down(); }

    // The last column also selects the kind of check: a text ending in a newline is the entire
    // standard output, any other text is one piece of the help.
    void helpAndVersion_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("noDisplay");
        QTest::addColumn<QString>("expected");
        const QString version = QStringLiteral("1.0.0\n");
        const QString help = QStringLiteral("Velmora Agent, version 1.0.0");
        QTest::newRow("--version") << QStringList { QStringLiteral("--version") } << false << version;
        QTest::newRow("--version, no display")
            << QStringList { QStringLiteral("--version") } << true << version;
        QTest::newRow("--version after other flags, no display")
            << QStringList { QStringLiteral("-d"), QStringLiteral("--version") } << true << version;
        QTest::newRow("-v") << QStringList { QStringLiteral("-v") } << false << version;
        QTest::newRow("--vers (abbreviation)")
            << QStringList { QStringLiteral("--vers") } << false << version;
        QTest::newRow("-dfv (grouped)") << QStringList { QStringLiteral("-dfv") } << false << version;
        QTest::newRow("-h") << QStringList { QStringLiteral("-h") } << false << help;
        QTest::newRow("--help") << QStringList { QStringLiteral("--help") } << false << help;
        QTest::newRow("--he (abbreviation)") << QStringList { QStringLiteral("--he") } << false << help;
        QTest::newRow("--de --fo -h")
            << QStringList { QStringLiteral("--de"), QStringLiteral("--fo"), QStringLiteral("-h") } << false
            << help;
        QTest::newRow("-fdh (grouped)") << QStringList { QStringLiteral("-fdh") } << false << help;
        // The version wins wherever it stands, also behind a usage error.
        QTest::newRow("--bogus --version, no display")
            << QStringList { QStringLiteral("--bogus"), QStringLiteral("--version") } << true << version;
        QTest::newRow("stray --version, no display")
            << QStringList { QStringLiteral("stray"), QStringLiteral("--version") } << true << version;
        QTest::newRow("-x -v") << QStringList { QStringLiteral("-x"), QStringLiteral("-v") } << false
                               << version;
        // Help also wins over an unknown option: the exit code must be 0 and the log must hold no
        // usage line.
        QTest::newRow("--bogus --help")
            << QStringList { QStringLiteral("--bogus"), QStringLiteral("--help") } << false << help;
    }
    void helpAndVersion()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, noDisplay);
        QFETCH(QString, expected);

        AgentProcess agent(args, noDisplay ? withoutDisplay() : QProcessEnvironment::systemEnvironment());
        QVERIFY2(agent.finish(30000), qPrintable(agent.log()));
        QCOMPARE(agent.exitCode(), 0);
        // Help prints its usage line on standard output; in the log the same text would mean a
        // usage error.
        QVERIFY2(!agent.log().contains(QStringLiteral("usage:")), qPrintable(agent.log()));
        QVERIFY(!agent.lines().isEmpty());
        QCOMPARE(AgentProcess::messageOf(agent.lines().first()), kInitializing);

        const QString out = agent.standardOutput();
        if (expected.endsWith(QLatin1Char('\n'))) {
            QCOMPARE(out, expected);
        } else {
            const QStringList want { kUsage, expected, QStringLiteral("-h, --help"),
                QStringLiteral("-d, --debug    Debugging mode"), QStringLiteral("-f, --force    Force mode"),
                QStringLiteral("-v, --version") };
            // Each search starts where the last match ended, which checks the order as well as the
            // presence. If the usage line is found at 0, its 43 characters move the next search to
            // 43.
            int from = 0;
            for (const QString& piece : want) {
                const int at = out.indexOf(piece, from);
                QVERIFY2(at >= 0,
                    qPrintable(QStringLiteral("'%1' missing or out of order in:\n%2").arg(piece, out)));
                from = at + piece.size();
            }
        }
        // The agent must leave before it opens a connection, so the service has seen neither a
        // client nor a request.
        QCOMPARE(m_service->clientCount(), 0);
        QVERIFY(m_service->requests().isEmpty());
    }

    // The second column is the text by which the log must name the culprit. Short options are
    // expected in quotes, since a bare x could match unrelated text.
    void usageError_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("named");
        QTest::newRow("unknown long option")
            << QStringList { QStringLiteral("--bogus") } << QStringLiteral("--bogus");
        QTest::newRow("unknown short option")
            << QStringList { QStringLiteral("-x") } << QStringLiteral("'x'");
        QTest::newRow("unknown flag in a group")
            << QStringList { QStringLiteral("-dxf") } << QStringLiteral("'x'");
        // Shares "--ver" with --version but then differs, so it must not be taken for an
        // abbreviation.
        QTest::newRow("prefix of no option")
            << QStringList { QStringLiteral("--verb") } << QStringLiteral("--verb");
        QTest::newRow("value on a flag")
            << QStringList { QStringLiteral("--debug=1") } << QStringLiteral("--debug");
        QTest::newRow("stray argument")
            << QStringList { QStringLiteral("-d"), QStringLiteral("stray") } << QStringLiteral("stray");
    }
    void usageError()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, named);

        AgentProcess agent(args);
        QVERIFY2(agent.finish(30000), qPrintable(agent.log()));
        QCOMPARE(agent.exitCode(), 2);
        // After an error the usage text belongs in the log, and standard output stays empty for
        // whoever reads it.
        QVERIFY(agent.standardOutput().isEmpty());
        const QStringList lines = agent.lines();
        QCOMPARE(AgentProcess::messageOf(lines.first()), kInitializing);
        // QStringList::contains compares whole entries, so the usage text must stand alone on its
        // line, with nothing before or after it.
        QVERIFY2(lines.contains(kUsage), qPrintable(agent.log()));
        QVERIFY2(agent.log().contains(named), qPrintable(agent.log()));
        // Nothing after the command line ran: no translator was even tried.
        QVERIFY2(agent.messages(QRegularExpression(QStringLiteral("^Failed to load translation"))).isEmpty(),
            qPrintable(agent.log()));
        QCOMPARE(m_service->clientCount(), 0);
        QVERIFY(m_service->requests().isEmpty());
    }

    // An autostart before the X server is up, or a unit without DISPLAY: a
    // clear error line and status 1, never Qt's abort.
    void noDisplay_data()
    {
        // An empty value means that DISPLAY is left unset, not that it is set to an empty string.
        QTest::addColumn<QString>("display");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expected");
        QTest::newRow("DISPLAY not set")
            << QString() << QStringList() << QStringLiteral("Cannot start: no display (DISPLAY is not set)");
        QTest::newRow("no X server there") << QStringLiteral(
            ":917") << QStringList() << QStringLiteral("Cannot start: cannot connect to the X display :917");
        // DISPLAY is unset here, yet the error must name :918, so the option has to be considered
        // before the agent reports a missing display.
        QTest::newRow("-display of Qt names a dead one")
            << QString() << QStringList { QStringLiteral("-display"), QStringLiteral(":918") }
            << QStringLiteral("Cannot start: cannot connect to the X display :918");
    }
    void noDisplay()
    {
        QFETCH(QString, display);
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        QProcessEnvironment env = withoutDisplay();
        if (!display.isEmpty())
            env.insert(QStringLiteral("DISPLAY"), display);
        AgentProcess agent(args, env);
        QVERIFY2(agent.finish(30000), qPrintable(agent.log())); // a normal exit, no signal
        QCOMPARE(agent.exitCode(), 1);
        const QStringList lines = agent.lines();
        // Two lines at least, so that the first and the last checked below are different records.
        QVERIFY(lines.size() >= 2);
        QCOMPARE(AgentProcess::messageOf(lines.first()), kInitializing);
        QCOMPARE(AgentProcess::messageOf(lines.last()), expected);
        QCOMPARE(AgentProcess::levelOf(lines.last()), QStringLiteral("ERROR"));
        QCOMPARE(m_service->clientCount(), 0);
    }

    // Standard error closed under the agent (a log reader that went away):
    // SIGPIPE must not kill it in the middle of a log line.
    void closedStandardError()
    {
        // Made by hand with fork, because the case needs a standard error that has no reader at
        // all.
        int fds[2];
        QVERIFY(::pipe(fds) == 0);
        // Built before the fork: in a process with threads the child may make only
        // async-signal-safe calls until exec, and allocating a string is not one.
        const QByteArray program = QByteArrayLiteral(VELMORA_BUILD_DIR "/bin/VelmoraAgentUser");
        const pid_t pid = ::fork();
        QVERIFY(pid >= 0);
        // The child has to close its own copy of the read end too. While any copy is open the pipe
        // still has a reader, and writes to standard error would not fail.
        if (pid == 0) {
            ::dup2(fds[1], STDERR_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            // execv doesn't change the strings, so casting const away is harmless. If it fails,
            // _exit(127) keeps the child from running on into the remaining tests, and the parent
            // sees 127 instead of 0.
            char* const argv[]
                = { const_cast<char*>(program.constData()), const_cast<char*>("--version"), nullptr };
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        ::close(fds[0]); // nobody reads: every write to standard error fails
        ::close(fds[1]);
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        // A death by SIGPIPE shows up here, as signal 13 on Linux, and not as an exit code.
        QVERIFY2(WIFEXITED(status), qPrintable(QStringLiteral("killed by signal %1").arg(WTERMSIG(status))));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    // The link is up but the information request cannot be sent: without it
    // the session would run with no policy, so start-up fails (status 1).
    void informationRequestFails()
    {
        // Destroying the regular service frees the socket path, which DeafService has to bind
        // next.
        m_service.reset();
        DeafService deaf(agent::ipcSocketPath(agent::IPC_PORT()));
        QVERIFY(deaf.listening());
        AgentProcess agent;
        QVERIFY2(agent.finish(60000), qPrintable(agent.log()));
        // Shows that the agent got past the greeting, so the failure below is not just a refused
        // connection.
        QVERIFY(deaf.answered());
        QCOMPARE(agent.exitCode(), 1);
        const QStringList errors = errorMessages(agent);
        // The indexes below rely on this count: the error's message is second and the closing line
        // third.
        QCOMPARE(errors.size(), 3);
        QVERIFY2(errors.at(1).contains(QStringLiteral("IPC write failed")), qPrintable(errors.at(1)));
        QCOMPARE(errors.at(2), kNotRunning);
        QCOMPARE(agent.count(QStringLiteral("IPC Server is not reachable")), 0);
    }

    // A start-up that fails after the link thread has started (here the user
    // lookup: the agent runs as a uid without an account) ends the thread at
    // once: no false "lost connection" line.
    void failureAfterLinkThreadStarted()
    {
        if (::getuid() != 0)
            QSKIP("needs root to run the agent as another uid");
        if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("setpriv is missing");
        // The other uid reads the configuration and reaches the socket.
        const QString dir = QFileInfo(m_fixture.config->path()).absolutePath();
        // The directory needs its execute bit for the other uid to reach anything inside it, and
        // the file needs its read bit.
        QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(m_fixture.config->path()).constData(), 0644) == 0);

        // setpriv replaces itself with the agent, so the exit status and code read below are the
        // agent's own.
        QProcess agent;
        agent.setProgram(QStringLiteral("setpriv"));
        // The uid must have no account on the machine, and the error text checked below repeats
        // the number. setpriv wants to be told what to do with the supplementary groups when it
        // changes the gid.
        agent.setArguments({ QStringLiteral("--reuid=4242"), QStringLiteral("--regid=4242"),
            QStringLiteral("--clear-groups"), QStringLiteral(VELMORA_BUILD_DIR "/bin/VelmoraAgentUser") });
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The session bus is root's: a dead address, so nothing auto-launches one.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
        agent.setProcessEnvironment(env);
        agent.start();
        QVERIFY(agent.waitForFinished(60000));
        const QString log = QString::fromUtf8(agent.readAllStandardError());
        QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
        QCOMPARE(agent.exitCode(), 1);
        // The request proves that the link was up before the user lookup failed; without it, the
        // missing "lost connection" line would prove nothing.
        QVERIFY2(m_service->waitForRequest(agent::REQ_INFORMATION, 5000), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("no account for uid 4242")), qPrintable(log));
        QVERIFY2(log.contains(kNotRunning), qPrintable(log));
        QVERIFY2(!log.contains(kLostConnection), qPrintable(log));
        QVERIFY(m_service->requests(agent::REQ_LOGIN).isEmpty());
    }

    // A desktop without a tray host: a private X server with no trayer. With
    // no catalogue in reach, the three translators report their miss in
    // their order, for a locale Qt knows no catalogue of and for the C
    // (POSIX) locale alike.
    void noSystemTray_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::newRow("is_IS") << QStringLiteral("is_IS.UTF-8");
        QTest::newRow("C") << QStringLiteral("C");
        QTest::newRow("POSIX") << QStringLiteral("POSIX");
        QTest::newRow("C.UTF-8") << QStringLiteral("C.UTF-8");
    }
    void noSystemTray()
    {
        QFETCH(QString, lang);
        m_fixture.down();
        m_fixture.up({ QStringLiteral("QT5_TRANSLATE_DIR = /nonexistent/velmora-translations") });
        // A display of its own with no tray host, its number claimed like
        // every test desktop's (never one another X server may take over).
        TestDesktop desktop(TestDesktop::Host::NoTray, false);
        QVERIFY(desktop.ready());

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), desktop.display());
        env.remove(QStringLiteral("LC_ALL"));
        env.remove(QStringLiteral("LC_MESSAGES"));
        env.insert(QStringLiteral("LANG"), lang);
        AgentProcess agent({}, env);
        const bool finished = agent.finish(30000);
        QVERIFY2(finished, qPrintable(agent.log()));
        QCOMPARE(agent.exitCode(), 1);
        const QStringList lines = agent.lines();
        QVERIFY(!lines.isEmpty());
        QCOMPARE(AgentProcess::messageOf(lines.last()),
            QStringLiteral("I couldn't detect any system tray on this system."));
        QCOMPARE(AgentProcess::levelOf(lines.last()), QStringLiteral("ERROR"));
        // The translations were tried, in their order, before the check.
        const QStringList tried
            = agent.messages(QRegularExpression(QStringLiteral("^Failed to load translation from ")));
        QCOMPARE(tried.size(), 3);
        QVERIFY(tried.at(0).contains(QStringLiteral("qtbase_")));
        QVERIFY(tried.at(1).endsWith(QStringLiteral("/velmora_agent_en")));
        QCOMPARE(m_service->clientCount(), 0);
        QVERIFY(m_service->requests().isEmpty());
    }

    void serviceDown()
    {
        m_service.reset(); // nobody listens on the socket
        QElapsedTimer elapsed;
        elapsed.start();
        AgentProcess agent;
        QVERIFY2(agent.finish(90000), qPrintable(agent.log()));
        // Ten misses in no less than 20 seconds means 2 seconds or more per attempt on average; an
        // agent that retried without a pause would fail here.
        QVERIFY(elapsed.elapsed() >= 20000);
        QCOMPARE(agent.exitCode(), 1);
        QCOMPARE(agent.count(QStringLiteral("IPC Server is not reachable")), 10);

        const QStringList errors = errorMessages(agent);
        // The three lines of a failed start: the logger's record of the
        // error, its message and the closing line; the link adds none.
        QCOMPARE(errors.size(), 3);
        QVERIFY2(errors.at(0).contains(QStringLiteral("No connection to service, exiting.")),
            qPrintable(errors.at(0)));
        QCOMPARE(errors.at(1), QStringLiteral("No connection to service, exiting."));
        QCOMPARE(errors.at(2), kNotRunning);
    }

    // The service comes up between the second and the third attempt.
    void serviceComesUpLate()
    {
        // The agent must find nobody listening at first, so the service goes before the agent
        // starts.
        m_service.reset();
        AgentProcess agent;
        QVERIFY2(
            agent.waitForMessage(QRegularExpression(QStringLiteral("^IPC Server is not reachable$")), 15000),
            qPrintable(agent.log()));
        // The new service has to be listening before the third attempt. The count is checked again
        // after the login and must still be 2.
        QTRY_COMPARE_WITH_TIMEOUT(agent.count(QStringLiteral("IPC Server is not reachable")), 2, 15000);
        // Assigning through the reference hands the new service to the fixture, so cleanup() takes
        // it down like the first.
        m_service = std::make_unique<TestService>();
        m_service->start();
        QVERIFY2(m_service->waitForRequest(agent::REQ_LOGIN, 15000), qPrintable(agent.log()));
        QCOMPARE(agent.count(QStringLiteral("IPC Server is not reachable")), 2);
        // SIGTERM is handled once the icon is shown; the first message comes later.
        QVERIFY(agent.waitForMessage(
            QRegularExpression(QStringLiteral("^Got Message on User Space: 5:")), 15000));
        agent.process().terminate(); // SIGTERM
        QVERIFY(agent.finish(15000));
        // Exit code 0 shows that the agent handled SIGTERM and shut down in order.
        QCOMPARE(agent.exitCode(), 0);
    }

private:
    ServiceFixture m_fixture;
    // Refers to the fixture's pointer itself, not to the service it holds, so it stays valid when
    // a test resets or replaces the service. It must be declared after m_fixture, whose member it
    // binds to.
    std::unique_ptr<TestService>& m_service = m_fixture.service;
};

// Creates a QCoreApplication, so the test program itself needs no display, whatever the agent is
// given.
QTEST_GUILESS_MAIN(TestAgentCli)
#include "tst_agent_cli.moc"
