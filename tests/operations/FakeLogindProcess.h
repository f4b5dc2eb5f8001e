#pragma once

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

// Runs <build>/tests/fake_logind on the bus in DBUS_SYSTEM_BUS_ADDRESS for the
// lifetime of the object and reads back the calls it recorded.
class FakeLogindProcess
{
public:
    explicit FakeLogindProcess(const QStringList& options = {})
    {
        m_process.setProgram(QStringLiteral(VELMORA_BUILD_DIR "/tests/fake_logind"));
        m_process.setArguments(QStringList { recordPath() } + options);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        QElapsedTimer timer;
        timer.start();
        while (
            !m_process.canReadLine() && m_process.state() != QProcess::NotRunning && timer.elapsed() < 10000)
            m_process.waitForReadyRead(100);
        m_ready = m_process.readLine().trimmed() == "ready";
    }
    ~FakeLogindProcess()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
        // The bus drops the name after the process is gone; wait for it so the
        // next fake can own it.
        QDBusConnection bus = QDBusConnection::systemBus();
        for (int i = 0; i < 100 && bus.isConnected()
             && bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1")).value();
             ++i)
            QTest::qWait(50);
    }
    FakeLogindProcess(const FakeLogindProcess&) = delete;
    FakeLogindProcess& operator=(const FakeLogindProcess&) = delete;

    bool ready() const { return m_ready; }
    QString recordPath() const { return m_dir.filePath(QStringLiteral("calls")); }
    // Every call received so far, one line each.
    QStringList calls() const
    {
        QFile file(recordPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The lines that end a session (Terminate / TerminateSession).
    QStringList terminations() const
    {
        return calls().filter(QRegularExpression(QStringLiteral("^Terminate")));
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    bool m_ready = false;
};
