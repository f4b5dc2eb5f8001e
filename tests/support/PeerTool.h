#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

class TestConfig;

namespace service_test {

// A bad peer of peer_tool.py (any mode but session; see the script),
// optionally as another user (setpriv). Standard output goes to a file;
// closing standard input ends it.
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
    // Closes its standard input (which ends it) and waits for it to exit.
    bool finish(int timeoutMs = 10000);
    QString output() const;

private:
    QString m_outPath;
    QProcess m_process;
};

} // namespace service_test
