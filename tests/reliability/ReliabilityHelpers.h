#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace service_test {
class Daemon;
} // namespace service_test

// What the kernel says about the real programs (/proc) and raw connections
// to the service, for the reliability tests. The programs themselves are
// driven by tests/support (AgentProcess, Daemon, SessionClient, PeerTool).
namespace reliability {

// What the kernel reports for a process.
struct Figures
{
    int fds = -1; // entries of /proc/<pid>/fd
    int sockets = -1; // of them, sockets (connections and listeners)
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

// Fault injection for the service's state.
//
// A STATE_DIR of a chosen size: a tmpfs mounted over the test's STATE_DIR in
// a private mount namespace (unshare -m, root only) that a holder process
// keeps across the service's restarts. The service runs in it through
// launcher(); the test reaches its files through /proc/<holder>/root, and
// fills it up or frees it at chosen moments.
//
//     SmallStateDir state(config.stateDir(), QStringLiteral("256k"));
//     QVERIFY(state.ready());
//     daemon.setLauncher(state.launcher());
class SmallStateDir
{
public:
    SmallStateDir(const QString& stateDir, const QString& size);
    ~SmallStateDir();
    SmallStateDir(const SmallStateDir&) = delete;
    SmallStateDir& operator=(const SmallStateDir&) = delete;

    bool ready() const { return m_ready; }
    // Runs a program in the namespace (it execs, keeping the pid).
    QStringList launcher() const;
    // A file of the folder as the test reaches it.
    QString path(const QString& name) const;
    // Writes a filler file until the folder is full; its size in bytes.
    qint64 fill();
    // Removes the filler.
    void drain();

private:
    QString m_stateDir;
    QProcess m_holder;
    bool m_ready = false;
};

// Waits for text in the service's log (only what it wrote past `from`
// characters, e.g. daemon.log().size() taken before the action) and kills it
// with SIGKILL right then: a crash at a marked moment. False when the text
// did not come in time (the service is killed all the same).
bool killAtMark(service_test::Daemon& daemon, const QString& text, int from = 0, int timeoutMs = 15000);

// Cuts a file to its first `keep` bytes, as a torn copy or a lost tail would.
bool truncateFile(const QString& path, qint64 keep);

} // namespace reliability
