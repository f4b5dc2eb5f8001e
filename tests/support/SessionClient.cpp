/*
 * Plays one session of the service by running peer_tool.py as a child process. Commands travel as
 * lines on the child's standard input, and what it sees comes back as JSON lines in an events
 * file. The waits and queries all rest on events(), which reads that file afresh on each call, so
 * nothing seen is cached here. Call waitReady() before the first command, so that the session is
 * connected.
 */
#include "SessionClient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTest>
#include <unistd.h>

namespace service_test {

namespace {

    QString python()
    {
        // Debian's interpreter: reachable for every user, unlike a per-user install.
        if (QFileInfo::exists(QStringLiteral("/usr/bin/python3")))
            return QStringLiteral("/usr/bin/python3");
        return QStandardPaths::findExecutable(QStringLiteral("python3"));
    }

} // namespace

SessionClient::SessionClient(const QString& socketPath, const QString& eventsPath)
    : SessionClient(socketPath, eventsPath, Options())
{ }

SessionClient::SessionClient(const QString& socketPath, const QString& eventsPath, const Options& options)
    : m_eventsPath(eventsPath)
    , m_options(options)
{
    // Created here so that a client run as nobody can append to it.
    QFile events(eventsPath);
    // Truncating drops the events of an earlier client on the same path; a stale "hello" would
    // make waitReady() succeed too early.
    events.open(QIODevice::WriteOnly | QIODevice::Truncate);
    events.setPermissions(
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther | QFileDevice::WriteOther);
    events.close();

    QString program = python();
    const QString script = reachableCopy(
        QStringLiteral(VELMORA_SOURCE_DIR "/tests/support/peer_tool.py"), QFileInfo(eventsPath).path());
    QStringList arguments { script, QStringLiteral("session"), socketPath, eventsPath };
    if (!options.hello)
        arguments << QStringLiteral("--no-hello");
    if (!options.read)
        arguments << QStringLiteral("--no-read");
    // Comes after the options are appended, since it is handed both the program and the finished
    // argument list to change.
    if (options.asNobody)
        asNobody(&program, &arguments);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(eventsPath + QStringLiteral(".stderr"));
    m_process.start(program, arguments);
}

SessionClient::~SessionClient()
{
    // End of input tells the tool to finish; kill() is only for one that has not ended after 3
    // seconds.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

bool SessionClient::waitReady()
{
    const QString wanted = m_options.hello ? QStringLiteral("hello") : QStringLiteral("connected");
    // An "error" event ends the wait too, so a failed connection shows at once instead of after 10
    // seconds. The wanted event is therefore checked again afterwards.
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
        // A last line without its newline is still being written: it is skipped now and read whole
        // by a later call.
        if (line.endsWith('\n'))
            result.append(QJsonDocument::fromJson(line).object());
    }
    return result;
}

QList<QJsonObject> SessionClient::frames() const
{
    QList<QJsonObject> result;
    for (QJsonObject e : events()) {
        if (e.value(QLatin1String("event")).toString() != QLatin1String("frame"))
            continue;
        // Every MSG_INFORMATION of this service says it reads state reports:
        // the policies' cases compare the limits alone. The state cases read
        // the flag in events().
        QJsonObject payload = e.value(QLatin1String("payload")).toObject();
        if (e.value(QLatin1String("kind")).toInt() == 0x05 && payload.contains(QLatin1String("states"))) {
            payload.remove(QLatin1String("states"));
            // The payload is a copy, so the shortened one has to be put back into the event.
            e.insert(QLatin1String("payload"), payload);
        }
        result.append(e);
    }
    return result;
}

bool SessionClient::waitForFrames(int count, int timeoutMs) const
{
    // Counts from the session's start, not from this call: after two frames, waiting for one more
    // takes a count of 3.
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
