#pragma once

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Runs a double of a D-Bus service (<build>/tests/<program> RECORD_FILE
// OPTIONS...) for the lifetime of the object: waits for its "ready" line,
// and on stop waits until the bus has dropped its name, so that the next
// double can own it.
class DoubleProcess
{
public:
    DoubleProcess(const QString& program, const QStringList& options, QDBusConnection::BusType bus,
        const QString& serviceName)
        : m_bus(bus)
        , m_serviceName(serviceName)
    {
        m_process.setProgram(QStringLiteral(VELMORA_BUILD_DIR "/tests/") + program);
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
    ~DoubleProcess() { stop(); }
    DoubleProcess(const DoubleProcess&) = delete;
    DoubleProcess& operator=(const DoubleProcess&) = delete;

    bool ready() const { return m_ready; }
    QString recordPath() const { return m_dir.filePath(QStringLiteral("calls")); }

    // Ends the double; what it recorded stays readable.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        m_process.waitForFinished(5000);
        QDBusConnection bus = m_bus == QDBusConnection::SystemBus ? QDBusConnection::systemBus()
                                                                  : QDBusConnection::sessionBus();
        for (int i = 0;
             i < 100 && bus.isConnected() && bus.interface()->isServiceRegistered(m_serviceName).value(); ++i)
            QTest::qWait(50);
    }

    // The record file's lines so far.
    QList<QByteArray> recordedLines() const
    {
        QFile file(recordPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QList<QByteArray> lines = file.readAll().split('\n');
        lines.removeAll(QByteArray());
        return lines;
    }

private:
    QDBusConnection::BusType m_bus;
    QString m_serviceName;
    QTemporaryDir m_dir;
    QProcess m_process;
    bool m_ready = false;
};
