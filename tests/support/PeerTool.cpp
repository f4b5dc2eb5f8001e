/*
 * Starts peer_tool.py as a child process, directly or through setpriv, and judges it by the text
 * it writes to two files. waitReady() polls those files, while finish() and the destructor end the
 * script by closing its standard input. Only finish() checks the exit code.
 */
#include "PeerTool.h"

#include "TestConfig.h"

#include <QFile>
#include <QTest>

namespace service_test {

namespace {

    QString readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

} // namespace

PeerTool::PeerTool(
    const TestConfig& config, const QStringList& arguments, const QString& user, const QString& group)
    : m_outPath(config.dir() + QStringLiteral("/peer-%1.out").arg(quintptr(this), 0, 16))
{
    QStringList args { QStringLiteral(VELMORA_SOURCE_DIR "/tests/support/peer_tool.py") };
    args += arguments;
    QString program = QStringLiteral("/usr/bin/python3");
    // setpriv takes its own options first and then the command, so the interpreter moves in front
    // of the script path. The group is used only together with a user.
    if (!user.isEmpty()) {
        args.prepend(program);
        args = QStringList { QStringLiteral("--reuid=") + user, QStringLiteral("--regid=") + group,
            QStringLiteral("--clear-groups") }
            + args;
        program = QStringLiteral("setpriv");
    }
    m_process.setStandardOutputFile(m_outPath);
    m_process.setStandardErrorFile(m_outPath + QStringLiteral(".err"));
    m_process.start(program, args);
}

PeerTool::~PeerTool()
{
    m_process.closeWriteChannel();
    // A script that ignores the closed input is killed after 5 seconds, and the second wait
    // collects it.
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool PeerTool::waitReady(int timeoutMs) const
{
    // An early exit also ends the wait, so a failed start need not use up the timeout; the output
    // then decides the result.
    return QTest::qWaitFor(
               [&] {
                   return output().contains(QLatin1String("ready"))
                       || m_process.state() == QProcess::NotRunning;
               },
               timeoutMs)
        && output().contains(QLatin1String("ready"));
}

bool PeerTool::waitForExit(int timeoutMs)
{
    return m_process.waitForFinished(timeoutMs);
}

bool PeerTool::finish(int timeoutMs)
{
    m_process.closeWriteChannel();
    return m_process.waitForFinished(timeoutMs) && m_process.exitStatus() == QProcess::NormalExit
        && m_process.exitCode() == 0;
}

QString PeerTool::output() const
{
    return readFile(m_outPath) + readFile(m_outPath + QStringLiteral(".err"));
}

} // namespace service_test
