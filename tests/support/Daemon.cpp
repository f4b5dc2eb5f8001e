#include "Daemon.h"

#include "TestConfig.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <unistd.h>

namespace service_test {

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

QString binary(const QString& name)
{
    return QStringLiteral(VELMORA_BUILD_DIR "/bin/") + name;
}

// Each prepend pushes the earlier ones back, so the options end up in reverse order of the calls:
// tool with argument sessions becomes setpriv --reuid=nobody --regid=nogroup --clear-groups tool
// sessions. The old program must go into the list before *program is overwritten.
void asNobody(QString* program, QStringList* arguments)
{
    arguments->prepend(*program);
    arguments->prepend(QStringLiteral("--clear-groups"));
    arguments->prepend(QStringLiteral("--regid=nogroup"));
    arguments->prepend(QStringLiteral("--reuid=nobody"));
    *program = QStringLiteral("setpriv");
}

QString reachableCopy(const QString& file, const QString& folder)
{
    const QString copy = folder + QLatin1Char('/') + QFileInfo(file).fileName();
    if (!QFileInfo::exists(copy))
        QFile::copy(file, copy);
    return copy;
}

void openToOtherUsers(const TestConfig& config)
{
    // Mode 0711: other users can pass through the folder to a name they know, but cannot list it.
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
    // Both channels open the same file, so each must append; otherwise one would overwrite what
    // the other wrote.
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
    // The log is opened for appending, so a listening line left by an earlier run would end the
    // wait below too early.
    QFile::remove(m_logPath);
    if (m_launcher.isEmpty()) {
        m_process.setArguments(arguments);
    } else {
        m_process.setProgram(m_launcher.first());
        // With launcher {a, b} and arguments {x} this runs a with b, the daemon's path and x.
        m_process.setArguments(
            m_launcher.mid(1) + QStringList { binary(QStringLiteral("VelmoraAgentDaemon")) } + arguments);
    }
    m_process.start();
    if (!m_process.waitForStarted(5000))
        return false;
    // An early exit ends the wait too, instead of using up the ten seconds; the state check after
    // it then turns that case into false.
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
    // processId() is 0 once the process has ended, and kill() with pid 0 would signal the test's
    // own process group.
    if (m_process.state() == QProcess::NotRunning)
        return -1;
    ::kill(pid_t(m_process.processId()), signalNumber);
    return waitForExit();
}

int Daemon::waitForExit()
{
    if (!m_process.waitForFinished(10000) || m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process.exitCode();
}

QString Daemon::log() const
{
    return logAfter(0);
}

QString Daemon::logAfter(qint64 mark) const
{
    QFile file(m_logPath);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(mark))
        return QString();
    return QString::fromUtf8(file.readAll());
}

qint64 Daemon::logMark() const
{
    return QFileInfo(m_logPath).size();
}

bool Daemon::waitForLog(const QString& text, int timeoutMs, qint64 after) const
{
    return QTest::qWaitFor([&] { return logAfter(after).contains(text); }, timeoutMs);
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
        program
            = reachableCopy(program, QFileInfo(QFile::decodeName(qgetenv("VELMORA_AGENT_CONFIG"))).path());
        // Must follow the copy: from here on program is setpriv and the tool's path is just one of
        // the arguments.
        asNobody(&program, &args);
    }
    QProcess process;
    process.start(program, args);
    CtlResult result;
    if (!process.waitForStarted(5000))
        return result;
    process.write(input);
    // Gives the tool end of input; one that reads its input to the end would otherwise wait until
    // the timeout.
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

CtlResult ctlAsNobody(const TestConfig& config, const QStringList& groupOptions, const QStringList& arguments)
{
    const QString copy = config.dir() + QStringLiteral("/velmora-agentctl");
    if (!QFileInfo::exists(copy))
        QFile::copy(binary(QStringLiteral("velmora-agentctl")), copy);
    QProcess process;
    // The caller's group options stand where asNobody() puts --clear-groups, so the tool can keep
    // a chosen supplementary group.
    process.start(QStringLiteral("setpriv"),
        QStringList { QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup") } + groupOptions
            + QStringList { copy } + arguments);
    CtlResult result;
    if (!process.waitForStarted(5000) || !process.waitForFinished(30000))
        return result;
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

QStringList loggedInUsers()
{
    // One line per session: id, uid, user (or -), seconds connected, ...
    QStringList users;
    const QStringList lines
        = runCtl({ QStringLiteral("sessions") }).out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // A line "7 1000 anna 12" yields anna, while "7 1000 - 12" is skipped. A user with two
        // sessions is listed twice.
        if (fields.size() >= 4 && fields.at(2) != QLatin1String("-"))
            users.append(fields.at(2));
    }
    return users;
}

} // namespace service_test
