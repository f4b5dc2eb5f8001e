#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <csignal>

class TestConfig;

// The real service and the admin's tool driven from outside, for every test
// folder that needs them. Construct a TestConfig first: both programs read
// the file it exports. Output goes to files, never to pipes the test might
// not drain, so no program ever blocks on the test.
//
//     TestConfig config;
//     service_test::Daemon service(config);
//     QVERIFY(service.start());
//     QTRY_VERIFY(!service_test::loggedInUsers().isEmpty());
namespace service_test {

bool runningAsRoot();
// A program of the build tree.
QString binary(const QString& name);
// setpriv turns the command into one run as nobody:nogroup, no other groups.
void asNobody(QString* program, QStringList* arguments);
// The build and source trees may sit below folders closed to other users (a
// CI clone): what nobody runs is copied into folder (once).
QString reachableCopy(const QString& file, const QString& folder);
// The folders above the test's config and sockets made reachable (not
// writable) for other users, the config file readable by them.
void openToOtherUsers(const TestConfig& config);

class Daemon
{
public:
    explicit Daemon(const TestConfig& config);
    ~Daemon();

    // Starts VelmoraAgentDaemon and waits until it listens; false when it
    // ended or did not listen in time.
    bool start(const QStringList& arguments = {});
    // A command that runs the daemon (its path and arguments appended), e.g.
    // to give it a mount namespace of its own; it must exec, keeping the pid.
    void setLauncher(const QStringList& launcher) { m_launcher = launcher; }
    // Sends the signal and waits for the end; the exit status, -1 on a crash
    // or timeout.
    int stop(int signalNumber = SIGTERM);
    // Waits for the end of a daemon that is expected to exit by itself.
    int waitForExit();
    QString log() const;
    // Where the log ends now. A wait given a mark looks only at what the
    // service wrote after it, so an earlier line holding the same words
    // cannot answer it.
    qint64 logMark() const;
    bool waitForLog(const QString& text, int timeoutMs = 5000, qint64 after = 0) const;
    qint64 pid() const { return m_process.processId(); }
    QString ipcSocket() const;
    QString controlSocket() const;

private:
    QString logAfter(qint64 mark) const;

    const TestConfig& m_config;
    QString m_logPath;
    QStringList m_launcher;
    QProcess m_process;
};

struct CtlResult
{
    int status = -1;
    QString out;
    QString err;
};

// Runs velmora-agentctl with the test's configuration, as root or as nobody.
CtlResult runCtl(const QStringList& arguments, const QByteArray& input = {}, bool asNobody = false);

// velmora-agentctl run as nobody with the given group options of setpriv
// (e.g. --groups=daemon for a member of CONTROL_GROUP daemon).
CtlResult ctlAsNobody(
    const TestConfig& config, const QStringList& groupOptions, const QStringList& arguments);

// User names of the connected sessions that announced a login.
QStringList loggedInUsers();

} // namespace service_test
