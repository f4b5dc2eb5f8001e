#pragma once

#include "TestConfig.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

// Runs the tray agent program as a user would and reads its log (standard
// error). The configuration comes from VELMORA_AGENT_CONFIG of the test
// process (TestConfig sets it).
//
// The log is captured in one of two ways:
// - a pipe read line by line as it comes (the first constructor, which also
//   starts the agent); standard output is kept too;
// - a file in the test's folder (the second constructor; start() starts it),
//   for tests that run several agents or block in waits of their own, so no
//   agent ever blocks on a pipe the test does not drain.
//
// A text is looked for in two ways: as a whole message (messages(), count(),
// waitForMessage(): the text after the line's prefix, exactly), or anywhere
// in the log, each occurrence counted (count() with Match::Anywhere,
// waitForLog()).
class AgentProcess
{
public:
    enum class Match { WholeMessage, Anywhere };

    explicit AgentProcess(const QStringList& args = {},
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProgram(QStringLiteral(VELMORA_BUILD_DIR "/bin/VelmoraAgentUser"));
        m_process.setArguments(args);
        m_process.setProcessEnvironment(env);
        QObject::connect(&m_process, &QProcess::readyReadStandardError, [this] { collect(); });
        m_process.start();
    }
    // Log to <config dir>/<name>.log, standard output discarded.
    AgentProcess(const TestConfig& config, const QString& name)
        : m_logPath(config.dir() + QLatin1Char('/') + name + QStringLiteral(".log"))
    {
        m_process.setProgram(QStringLiteral(VELMORA_BUILD_DIR "/bin/VelmoraAgentUser"));
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(m_logPath);
    }
    ~AgentProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Starts an agent that logs to a file; false when it did not start.
    bool start()
    {
        m_process.start();
        return m_process.waitForStarted(5000);
    }

    QProcess& process() { return m_process; }
    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() == QProcess::Running; }

    // Waits for the end; false on timeout. The exit status is then exitCode().
    bool finish(int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (m_process.state() != QProcess::NotRunning && timer.elapsed() < timeoutMs)
            QTest::qWait(20);
        collect();
        m_stdout += m_process.readAllStandardOutput();
        return m_process.state() == QProcess::NotRunning && m_process.exitStatus() == QProcess::NormalExit;
    }
    // Waits for the end without running the test's event loop; false on
    // timeout or a crash.
    bool waitForExit(int timeoutMs)
    {
        return m_process.waitForFinished(timeoutMs) && m_process.exitStatus() == QProcess::NormalExit;
    }
    int exitCode() const { return m_process.exitCode(); }
    QString standardOutput() const { return QString::fromLocal8Bit(m_stdout); }

    // The log lines so far, without the timestamp/level/thread prefix kept:
    // whole lines as written.
    QStringList lines()
    {
        collect();
        return m_lines;
    }
    // Log lines whose message text (after the "] " of the thread) matches.
    QStringList messages(const QRegularExpression& re)
    {
        QStringList out;
        for (const QString& line : lines()) {
            const QString text = messageOf(line);
            if (re.match(text).hasMatch())
                out << text;
        }
        return out;
    }
    QStringList messages(const QString& exact)
    {
        return messages(
            QRegularExpression(QRegularExpression::anchoredPattern(QRegularExpression::escape(exact))));
    }
    int count(const QString& text, Match match = Match::WholeMessage)
    {
        return match == Match::WholeMessage ? messages(text).size() : log().count(text);
    }

    // Waits until a log message matching re has appeared (or the process ended).
    bool waitForMessage(const QRegularExpression& re, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (!messages(re).isEmpty())
                return true;
            if (m_process.state() == QProcess::NotRunning)
                return !messages(re).isEmpty();
            QTest::qWait(20);
        }
        return false;
    }
    bool waitForMessage(const QString& exact, int timeoutMs)
    {
        return waitForMessage(
            QRegularExpression(QRegularExpression::anchoredPattern(QRegularExpression::escape(exact))),
            timeoutMs);
    }

    // "2026-01-01 10:00:00.000 INFO [MainThread] text" -> "text"
    static QString messageOf(const QString& line)
    {
        const int end = line.indexOf(QStringLiteral("] "));
        return end >= 0 ? line.mid(end + 2) : line;
    }
    // The level word of a log line.
    static QString levelOf(const QString& line) { return line.section(QLatin1Char(' '), 2, 2); }

    // Waits until text occurs at least atLeast times anywhere in the log.
    bool waitForLog(const QString& text, int timeoutMs, int atLeast = 1)
    {
        return QTest::qWaitFor([&] { return count(text, Match::Anywhere) >= atLeast; }, timeoutMs);
    }

    // The whole log: the lines so far, or the file as it is.
    QString log()
    {
        if (m_logPath.isEmpty())
            return lines().join(QLatin1Char('\n'));
        QFile file(m_logPath);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    void collect()
    {
        if (!m_logPath.isEmpty()) {
            m_lines = log().split(QLatin1Char('\n'));
            m_lines.removeLast(); // what follows the last newline, if anything: not a line yet
            return;
        }
        m_partial += m_process.readAllStandardError();
        int nl;
        while ((nl = m_partial.indexOf('\n')) >= 0) {
            m_lines << QString::fromUtf8(m_partial.left(nl));
            m_partial.remove(0, nl + 1);
        }
    }

    QString m_logPath; // empty: the log comes through the pipe
    QProcess m_process;
    QByteArray m_partial;
    QByteArray m_stdout;
    QStringList m_lines;
};
