#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

// Runs the tray agent program as a user would and collects its log (standard
// error) line by line. The configuration comes from VELMORA_AGENT_CONFIG of
// the test process (TestConfig sets it).
class AgentProcess
{
public:
    explicit AgentProcess(const QStringList& args = {},
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProgram(QStringLiteral(VELMORA_BUILD_DIR "/bin/VelmoraAgentUser"));
        m_process.setArguments(args);
        m_process.setProcessEnvironment(env);
        QObject::connect(&m_process, &QProcess::readyReadStandardError, [this] { collect(); });
        m_process.start();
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

    QProcess& process() { return m_process; }
    qint64 pid() const { return m_process.processId(); }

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
    int count(const QString& exact) { return messages(exact).size(); }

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

    QString log() { return lines().join(QLatin1Char('\n')); }

private:
    void collect()
    {
        m_partial += m_process.readAllStandardError();
        int nl;
        while ((nl = m_partial.indexOf('\n')) >= 0) {
            m_lines << QString::fromUtf8(m_partial.left(nl));
            m_partial.remove(0, nl + 1);
        }
    }

    QProcess m_process;
    QByteArray m_partial;
    QByteArray m_stdout;
    QStringList m_lines;
};
