#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

class TestConfig;

// Drives the real programs from outside for the reliability tests and reads
// what the kernel says about them (/proc). Program output goes to files, so
// no child ever blocks on a pipe the test does not drain.
namespace reliability {

// The tray agent of the build tree on the test desktop; its log (standard
// error) goes to a file in the test's folder.
class Agent
{
public:
    Agent(const TestConfig& config, const QString& name);
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    bool start();
    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() == QProcess::Running; }
    QString log() const;
    // Lines of the log that contain text.
    int count(const QString& text) const;
    bool waitForLog(const QString& text, int timeoutMs, int atLeast = 1) const;
    // Waits for the end; false on timeout or a crash. Then exitCode().
    bool waitForExit(int timeoutMs);
    int exitCode() const { return m_process.exitCode(); }

private:
    QString m_logPath;
    QProcess m_process;
};

// What the kernel reports for a process.
struct Figures
{
    int fds = -1; // entries of /proc/<pid>/fd
    qint64 rssKb = -1; // VmRSS
    qint64 pssAnonKb = -1; // Pss_Anon of smaps_rollup
};
Figures figures(qint64 pid);
// Children of pid, and those of them in state Z.
QList<qint64> childProcesses(qint64 pid, bool zombiesOnly = false);
// Whether this test binary was built with AddressSanitizer: freed memory then
// sits in its quarantine, so resident size says nothing about leaks (LSan
// checks those when the program ends).
bool addressSanitized();
// Built with any sanitizer whose shadow memory grows with the work done (ASan, TSan).
bool sanitized();

// A blocking Unix stream connection to path; -1 when refused.
int connectTo(const QString& path);
// One frame: 4-byte big-endian length, kind, payload.
QByteArray frame(quint8 kind, const QByteArray& payload = {});
// Sends HELLO on fd and reads the service's answer; false if it did not come.
bool hello(int fd);

// tests/reliability/peer_tool.py, optionally as another user (setpriv).
// Standard output goes to a file; closing standard input ends it.
class PeerTool
{
public:
    PeerTool(const TestConfig& config, const QStringList& arguments, const QString& user = {},
        const QString& group = {});
    ~PeerTool();
    PeerTool(const PeerTool&) = delete;
    PeerTool& operator=(const PeerTool&) = delete;

    bool waitReady(int timeoutMs = 10000) const;
    bool waitForExit(int timeoutMs = 10000);
    QString output() const;

private:
    QString m_outPath;
    QProcess m_process;
};

} // namespace reliability
