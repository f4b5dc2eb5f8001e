/*
 * Runs the daemon, the admin tool and Python session clients as child processes and lets a test
 * judge them by what they write. The daemon's log and each client's events go to files in a test
 * folder, and the wait methods reread those files while the Qt event loop runs, until the wanted
 * text or event shows up or time runs out. Programs can be wrapped to run as nobody, which first
 * needs a copy of them that this user can reach. Destructors end whatever still runs, so a test
 * that returns early on a failed check leaves no process behind.
 */
#include "ServiceHarness.h"

#include "TestConfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTest>
#include <unistd.h>

namespace service_test {

namespace {

    const QString kNobody = QStringLiteral("--reuid=nobody");

    // setpriv turns the command into one run as nobody:nogroup, no other groups.
    void asNobody(QString* program, QStringList* arguments)
    {
        // Each prepend goes in front of the one before, so the list is built backwards: tool with
        // argument x ends as setpriv --reuid=nobody --regid=nogroup --clear-groups tool x.
        arguments->prepend(*program);
        arguments->prepend(QStringLiteral("--clear-groups"));
        arguments->prepend(QStringLiteral("--regid=nogroup"));
        arguments->prepend(kNobody);
        *program = QStringLiteral("setpriv");
    }

    QString python()
    {
        // Debian's interpreter: reachable for every user, unlike a per-user install.
        if (QFileInfo::exists(QStringLiteral("/usr/bin/python3")))
            return QStringLiteral("/usr/bin/python3");
        return QStandardPaths::findExecutable(QStringLiteral("python3"));
    }

    // The build and source trees may sit below folders closed to other users (a
    // CI clone): what nobody runs is copied next to the test's files.
    QString reachableCopy(const QString& file, const QString& folder)
    {
        const QString copy = folder + QLatin1Char('/') + QFileInfo(file).fileName();
        // The first call makes the copy and later calls in the same folder reuse it, as
        // QFile::copy does not overwrite.
        if (!QFileInfo::exists(copy))
            QFile::copy(file, copy);
        return copy;
    }

} // namespace

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

QString binary(const QString& name)
{
    return QStringLiteral(VELMORA_BUILD_DIR "/bin/") + name;
}

void openToOtherUsers(const TestConfig& config)
{
    // Execute without read for group and others (mode 0711): they can open a path they know below
    // the folder but cannot list it.
    const auto searchable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
        | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    QFile::setPermissions(config.dir(), searchable);
    QFile::setPermissions(config.path(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
}

Daemon::Daemon(const TestConfig& config)
    : m_config(config)
    , m_logPath(config.dir() + QStringLiteral("/daemon.log"))
{
    m_process.setProgram(binary(QStringLiteral("VelmoraAgentDaemon")));
    // Both streams open the same file separately; in append mode each write lands at the end, so
    // neither overwrites the other.
    m_process.setStandardOutputFile(m_logPath, QIODevice::Append);
    m_process.setStandardErrorFile(m_logPath, QIODevice::Append);
}

Daemon::~Daemon()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool Daemon::start(const QStringList& arguments)
{
    // The log is only appended to, so a listening line left by an earlier run would end the wait
    // below at once.
    QFile::remove(m_logPath);
    m_process.setArguments(arguments);
    m_process.start();
    if (!m_process.waitForStarted(5000))
        return false;
    // The wait also ends when the process dies, which spares the full 10 s; the state check after
    // it tells the two outcomes apart.
    return QTest::qWaitFor(
               [this] {
                   return m_process.state() == QProcess::NotRunning
                       || log().contains(QLatin1String("Agent service listening"));
               },
               10000)
        && m_process.state() == QProcess::Running;
}

int Daemon::stop(int signalNumber)
{
    // Without a running process processId() is 0, and kill() on pid 0 would signal the test's own
    // process group.
    if (m_process.state() == QProcess::NotRunning)
        return -1;
    ::kill(pid_t(m_process.processId()), signalNumber);
    return waitForExit();
}

int Daemon::waitForExit()
{
    // waitForFinished() is also false for a process already seen to have ended, so this must be
    // called before that.
    if (!m_process.waitForFinished(10000) || m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process.exitCode();
}

QString Daemon::log() const
{
    QFile file(m_logPath);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool Daemon::waitForLog(const QString& text, int timeoutMs) const
{
    return QTest::qWaitFor([&] { return log().contains(text); }, timeoutMs);
}

QString Daemon::ipcSocket() const
{
    return m_config.socketDir() + QStringLiteral("/ipc-%1.sock").arg(m_config.config().IPC_PORT);
}

QString Daemon::controlSocket() const
{
    return m_config.socketDir() + QStringLiteral("/control.sock");
}

CtlResult runCtl(const QStringList& arguments, const QByteArray& input, bool nobody)
{
    QString program = binary(QStringLiteral("velmora-agentctl"));
    QStringList args = arguments;
    if (nobody) {
        // The copy goes beside the config file named in the environment, and must be made before
        // asNobody() replaces program with setpriv.
        program
            = reachableCopy(program, QFileInfo(QFile::decodeName(qgetenv("VELMORA_AGENT_CONFIG"))).path());
        asNobody(&program, &args);
    }
    QProcess process;
    process.start(program, args);
    CtlResult result;
    if (!process.waitForStarted(5000))
        return result;
    process.write(input);
    // Gives the tool end of file on its input, even when input is empty, so reading it to the end
    // cannot hang.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

SessionClient::SessionClient(const QString& socketPath, const QString& eventsPath)
    : SessionClient(socketPath, eventsPath, Options())
{ }

SessionClient::SessionClient(const QString& socketPath, const QString& eventsPath, const Options& options)
    : m_eventsPath(eventsPath)
    , m_options(options)
{
    // Created here so that a client run as nobody can append to it.
    QFile events(eventsPath);
    events.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // Mode 0606: nobody is neither owner nor in the group of a file root made, so the rights for
    // others are the ones that count.
    events.setPermissions(
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther | QFileDevice::WriteOther);
    events.close();

    QString program = python();
    const QString script = reachableCopy(
        QStringLiteral(VELMORA_SOURCE_DIR "/tests/service/session_client.py"), QFileInfo(eventsPath).path());
    QStringList arguments { script, socketPath, eventsPath };
    if (!options.hello)
        arguments << QStringLiteral("--no-hello");
    if (!options.read)
        arguments << QStringLiteral("--no-read");
    if (options.asNobody)
        asNobody(&program, &arguments);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(eventsPath + QStringLiteral(".stderr"));
    // A failed start is not reported here; it shows as waitReady() returning false.
    m_process.start(program, arguments);
}

SessionClient::~SessionClient()
{
    // End of input asks the client to finish by itself; it is killed only if it has not done so
    // within 3 s.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

bool SessionClient::waitReady()
{
    const QString wanted = m_options.hello ? QStringLiteral("hello") : QStringLiteral("connected");
    // An error event ends the wait early, and the second look at the wanted event then decides the
    // result.
    return QTest::qWaitFor([&] { return hasEvent(wanted) || hasEvent(QStringLiteral("error")); }, 10000)
        && hasEvent(wanted);
}

void SessionClient::command(const QString& line)
{
    m_process.write((line + QLatin1Char('\n')).toUtf8());
    m_process.waitForBytesWritten(5000);
}

QList<QJsonObject> SessionClient::events() const
{
    QList<QJsonObject> result;
    QFile file(m_eventsPath);
    if (!file.open(QIODevice::ReadOnly))
        return result;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        // The client may be in the middle of writing its last line. Two full lines and a half give
        // two events; the third is picked up by a later call, once its newline is there.
        if (line.endsWith('\n'))
            result.append(QJsonDocument::fromJson(line).object());
    }
    return result;
}

QList<QJsonObject> SessionClient::frames() const
{
    QList<QJsonObject> result;
    for (const QJsonObject& e : events()) {
        if (e.value(QLatin1String("event")).toString() == QLatin1String("frame"))
            result.append(e);
    }
    return result;
}

bool SessionClient::waitForFrames(int count, int timeoutMs) const
{
    // Counts all frames since the client started, not new ones: after one frame, waiting for the
    // next means asking for 2.
    return QTest::qWaitFor([&] { return frames().size() >= count; }, timeoutMs);
}

bool SessionClient::waitClosed(int timeoutMs) const
{
    return QTest::qWaitFor([&] { return isClosed(); }, timeoutMs);
}

bool SessionClient::isClosed() const
{
    return hasEvent(QStringLiteral("closed"));
}

bool SessionClient::hasEvent(const QString& name) const
{
    for (const QJsonObject& e : events()) {
        if (e.value(QLatin1String("event")).toString() == name)
            return true;
    }
    return false;
}

} // namespace service_test
