#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

// A headless sway compositor run by an unprivileged user (nobody), as a
// Wayland session runs under its own user: no GPU (pixman renderer), no
// input devices, Xwayland only when asked for (started with sway; root may
// connect to it), its socket in a private XDG_RUNTIME_DIR owned by that
// user. Input comes from wtype, run as the same user. Needs root
// (to change user) and sway and wtype (scripts/install-deps.sh).
class SwayDesktop
{
public:
    static constexpr uid_t kUser = 65534;

    // Empty when the compositor can run here, else why not.
    static QString unavailable()
    {
        if (::geteuid() != 0)
            return QStringLiteral("needs root to run sway as another user");
        for (const char* tool : { "sway", "wtype", "setpriv", "xhost" }) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                return QStringLiteral("%1 is missing (scripts/install-deps.sh)").arg(QLatin1String(tool));
        }
        return QString();
    }

    explicit SwayDesktop(bool xwayland = false, int timeoutMs = 20000)
    {
        const QByteArray dir = QFile::encodeName(m_runtime.path());
        if (::chown(dir.constData(), kUser, kUser) != 0 || ::chmod(dir.constData(), 0700) != 0)
            return;
        const QString config = m_runtime.filePath(QStringLiteral("sway.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write("output HEADLESS-1 resolution 1280x800\n");
        if (xwayland) {
            // Started with sway; root (the test, the agent) may connect, and
            // sway tells its display to the programs it starts.
            file.write("xwayland force\n");
            file.write(QStringLiteral(
                "exec sh -c 'xhost +si:localuser:root && echo $DISPLAY >%1.tmp && mv %1.tmp %1'\n")
                           .arg(m_runtime.filePath(QStringLiteral("display")))
                           .toUtf8());
        } else {
            file.write("xwayland disable\n");
        }
        file.close();
        if (::chown(QFile::encodeName(config).constData(), kUser, kUser) != 0)
            return;

        m_process.setProcessEnvironment(userEnvironment());
        m_process.setStandardOutputFile(m_runtime.filePath(QStringLiteral("sway.log")));
        m_process.setStandardErrorFile(m_runtime.filePath(QStringLiteral("sway.log")));
        m_process.start(QStringLiteral("setpriv"),
            asUser({ QStringLiteral("sway"), QStringLiteral("--config"), config }));
        QElapsedTimer timer;
        timer.start();
        while (
            m_socket.isEmpty() && timer.elapsed() < timeoutMs && m_process.state() != QProcess::NotRunning) {
            const QStringList sockets = QDir(m_runtime.path())
                                            .entryList({ QStringLiteral("wayland-*") }, QDir::System)
                                            .filter(QRegularExpression(QStringLiteral("^wayland-\\d+$")));
            if (!sockets.isEmpty())
                m_socket = sockets.first();
            else
                QTest::qWait(50);
        }
        // Xwayland's display, as sway told it.
        QFile display(m_runtime.filePath(QStringLiteral("display")));
        while (xwayland && m_xDisplay.isEmpty() && timer.elapsed() < timeoutMs
            && m_process.state() != QProcess::NotRunning) {
            if (display.open(QIODevice::ReadOnly))
                m_xDisplay = QString::fromLocal8Bit(display.readAll()).trimmed();
            else
                QTest::qWait(50);
        }
        if (xwayland && m_xDisplay.isEmpty())
            m_socket.clear();
    }
    ~SwayDesktop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(2000);
            }
        }
    }
    SwayDesktop(const SwayDesktop&) = delete;
    SwayDesktop& operator=(const SwayDesktop&) = delete;

    bool ready() const { return !m_socket.isEmpty(); }
    QString log() const
    {
        QFile file(m_runtime.filePath(QStringLiteral("sway.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
    }

    // The given environment on this compositor: WAYLAND_DISPLAY and
    // XDG_RUNTIME_DIR set, DISPLAY Xwayland's or removed (no X server).
    QProcessEnvironment sessionEnvironment(QProcessEnvironment env) const
    {
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), m_socket);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        if (m_xDisplay.isEmpty())
            env.remove(QStringLiteral("DISPLAY"));
        else
            env.insert(QStringLiteral("DISPLAY"), m_xDisplay);
        return env;
    }

    // Types text through the virtual keyboard protocol, as the session's user.
    bool type(const QString& text) const
    {
        QProcess p;
        p.setProcessEnvironment(sessionEnvironment(userEnvironment()));
        p.start(QStringLiteral("setpriv"), asUser({ QStringLiteral("wtype"), text }));
        return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    // A screenshot of the output (grim, when installed), as the session's user.
    bool screenshot(const QString& path) const
    {
        QProcess p;
        p.setProcessEnvironment(sessionEnvironment(userEnvironment()));
        p.start(QStringLiteral("setpriv"), asUser({ QStringLiteral("grim"), path }));
        return p.waitForFinished(10000) && p.exitCode() == 0;
    }

private:
    static QStringList asUser(const QStringList& command)
    {
        return QStringList { QStringLiteral("--reuid=%1").arg(kUser), QStringLiteral("--regid=%1").arg(kUser),
            QStringLiteral("--clear-groups"), QStringLiteral("--") }
        + command;
    }
    QProcessEnvironment userEnvironment() const
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        env.insert(QStringLiteral("HOME"), m_runtime.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        env.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
        env.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
        env.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
        return env;
    }

    QTemporaryDir m_runtime;
    QProcess m_process;
    QString m_socket;
    QString m_xDisplay;
};
