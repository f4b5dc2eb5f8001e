#pragma once

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

// A desktop of its own for one test: scripts/test-desktop.sh brings up Xvfb on
// a free display, private session and "system" buses, the chosen tray host
// and, when asked, openbox; the object keeps it up until it is destroyed.
// The test process itself stays on the desktop it was started in: programs
// run on this one with environment(), and D-Bus calls go through sessionBus()
// and systemBus().
class TestDesktop
{
public:
    enum class Host {
        XEmbed, // trayer, an XEmbed system tray
        Sni, // xfce4-panel's status tray: StatusNotifierWatcher + host (and XEmbed)
        NoTray,
        // GNOME Shell with the AppIndicator extension: a StatusNotifier
        // watcher and host; GNOME's own window manager. Heavy (see test-desktop.sh).
        Gnome,
    };

    // xvfbArgs: more arguments for Xvfb, e.g. { "-extension", "MIT-SCREEN-SAVER" }.
    explicit TestDesktop(
        Host host, bool windowManager = true, int timeoutMs = 30000, const QStringList& xvfbArgs = {})
    {
        const QString envFile = m_dir.filePath(QStringLiteral("env"));
        m_process.setProgram(QStringLiteral(VELMORA_SOURCE_DIR "/scripts/test-desktop.sh"));
        QStringList args { QStringLiteral("--host"), hostName(host),
            windowManager ? QStringLiteral("--wm") : QStringLiteral("--no-wm"), QStringLiteral("--env-file"),
            envFile };
        for (const QString& arg : xvfbArgs)
            args << QStringLiteral("--xvfb-arg") << arg;
        m_process.setArguments(
            args << QStringLiteral("sh") << QStringLiteral("-c") << QStringLiteral("cat >/dev/null"));
        // The desktop lives as long as our end of its standard input: should
        // the test die, the pipe closes and the script takes the desktop down.
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start();
        QElapsedTimer timer;
        timer.start();
        while (!QFile::exists(envFile) && m_process.state() != QProcess::NotRunning
            && timer.elapsed() < timeoutMs)
            m_process.waitForFinished(50);
        QFile file(envFile);
        if (!file.open(QIODevice::ReadOnly))
            return;
        m_env = QProcessEnvironment::systemEnvironment();
        for (const QByteArray& line : file.readAll().split('\n')) {
            const int eq = line.indexOf('=');
            if (eq > 0)
                m_env.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
        m_ready = m_env.contains(QStringLiteral("DISPLAY"));
    }
    ~TestDesktop()
    {
        if (m_ready) {
            QDBusConnection::disconnectFromBus(m_busName + QStringLiteral("-session"));
            QDBusConnection::disconnectFromBus(m_busName + QStringLiteral("-system"));
        }
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel(); // its command ends, the script takes the desktop down
            if (!m_process.waitForFinished(10000)) {
                m_process.kill();
                m_process.waitForFinished(2000);
            }
        }
    }
    TestDesktop(const TestDesktop&) = delete;
    TestDesktop& operator=(const TestDesktop&) = delete;

    static QString hostName(Host host)
    {
        switch (host) {
        case Host::XEmbed:
            return QStringLiteral("xembed");
        case Host::Sni:
            return QStringLiteral("sni");
        case Host::Gnome:
            return QStringLiteral("gnome");
        case Host::NoTray:
            break;
        }
        return QStringLiteral("none");
    }

    bool ready() const { return m_ready; }
    // The test's environment with this desktop's DISPLAY, DBUS_SESSION_BUS_ADDRESS,
    // DBUS_SYSTEM_BUS_ADDRESS, XDG_RUNTIME_DIR and VELMORA_TEST_DESKTOP (its folder).
    QProcessEnvironment environment() const { return m_env; }
    QString display() const { return m_env.value(QStringLiteral("DISPLAY")); }
    QString folder() const { return m_env.value(QStringLiteral("VELMORA_TEST_DESKTOP")); }

    QDBusConnection sessionBus() const
    {
        return QDBusConnection::connectToBus(
            m_env.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")), m_busName + QStringLiteral("-session"));
    }
    QDBusConnection systemBus() const
    {
        return QDBusConnection::connectToBus(
            m_env.value(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS")), m_busName + QStringLiteral("-system"));
    }

    // Runs a program on this desktop to its end; its standard output, trimmed.
    QString run(const QString& program, const QStringList& args, int timeoutMs = 10000) const
    {
        QProcess p;
        p.setProcessEnvironment(m_env);
        p.start(program, args);
        p.waitForFinished(timeoutMs);
        return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QProcessEnvironment m_env;
    QString m_busName = QStringLiteral("test-desktop-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool m_ready = false;
};
