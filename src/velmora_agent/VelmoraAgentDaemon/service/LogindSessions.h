#pragma once

#include "PolicyStore.h"
#include "ipc/ControlProtocol.h"
#include "ipc/ServerIPC.h"

#include <QDBusObjectPath>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <optional>
#include <sys/types.h>

class QDBusMessage;

namespace agent::linux_platform {

// The machine's sessions as logind sees them, read over the system bus with
// asynchronous calls only: a slow or absent logind never holds the service's
// event loop. Maps each tray agent connection to its logind session by the
// peer's pid, so that the maximum session counts from the session's real start
// whatever happened to its agent, and ends (TerminateSession) a graphical
// session whose limit has run out by more than the grace when its agent did not.
// Without logind it says so once and changes nothing.
class LogindSessions : public QObject
{
    Q_OBJECT

public:
    using ClientId = ServerIPC::ClientId;

    struct Options
    {
        bool backstop = true;
        qint64 graceSeconds = 60;
        int checkIntervalMs = 5000;
        qint64 noAgentWarningSeconds = 120;
    };

    // A governed session with no agent connected.
    struct Unattended
    {
        QString id;
        uint uid = 0;
        QString user;
        qint64 seconds = 0; // since the session started
    };

    LogindSessions(const PolicyStore& policies, const Options& options, QObject* parent = nullptr);

    // Connects to the system bus, reads the sessions and starts the periodic
    // check; the answers come later through the event loop.
    void start();

    void agentConnected(ClientId id, pid_t pid);
    // Logs (info) when the agent of a governed session goes away.
    void agentDisconnected(ClientId id);
    // Runs then once the agent's session is known or cannot be known (no
    // logind, no answer in time): at once when that is already so.
    void whenResolved(ClientId id, std::function<void()> then);
    // The policy to send an agent: the maximum less the seconds its governed
    // session had run when the agent connected, never below 1.
    PolicyStore::Policy fromSessionStart(ClientId id, PolicyStore::Policy policy) const;
    // The logind session id of an agent connection; empty when not known.
    QString sessionOf(ClientId id) const;
    // Governed sessions with no agent connected, by id.
    QList<Unattended> withoutAgent() const;
    // The sessions reply: names the logind session of each agent row and
    // adds a row for each governed session without an agent.
    void addTo(QList<control::SessionRow>& rows) const;
    // When (CLOCK_MONOTONIC, µs) the backstop would end the first governed session for its maximum.
    std::optional<qint64> nextForcedEndUs() const;

Q_SIGNALS:
    // A session or an agent's session came or went: the counts may differ.
    void changed();
    void backstopEnded(bool idle);

private:
    struct Session
    {
        QString id;
        QString path;
        uint uid = 0;
        QString user;
        QString sessionClass;
        QString type;
        QString state;
        qint64 startUs = 0; // CLOCK_MONOTONIC
        bool idle = false;
        qint64 idleSinceUs = 0;
        qint64 noAgentSinceUs = 0;
        bool warnedNoAgent = false;
        bool ended = false;

        bool governed() const;
    };
    struct Agent
    {
        QString session; // logind id; empty when none or not known
        qint64 connectedUs = 0;
        bool resolved = false;
        QList<std::function<void()>> waiting;
    };

    void listSessions();
    // refresh: only update a session still known (an answer that arrives
    // after SessionRemoved must not bring it back).
    void readSession(
        const QString& path, std::function<void(const Session*)> done = {}, bool refresh = false);
    void resolve(ClientId id, const QString& sessionId);
    void check();
    void terminate(Session& session, const QString& reason);
    void unavailable(const QString& reason);
    bool hasAgent(const QString& sessionId) const;
    const Session* sessionByPath(const QString& path) const;
    // The completion of an asynchronous call on the system bus.
    void callAsync(const QDBusMessage& message, int timeoutMs, std::function<void(const QDBusMessage&)> done);

private Q_SLOTS:
    void onSessionNew(const QString& id, const QDBusObjectPath& path);
    void onSessionRemoved(const QString& id, const QDBusObjectPath& path);

private:
    const PolicyStore& m_policies;
    const Options m_options;
    QTimer m_timer;
    bool m_available = false; // ListSessions has answered
    bool m_warned = false;
    bool m_listing = false;
    QHash<QString, Session> m_sessions;
    QHash<ClientId, Agent> m_agents;
};

} // namespace agent::linux_platform
