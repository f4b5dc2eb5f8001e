#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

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

} // namespace reliability
