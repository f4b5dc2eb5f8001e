#pragma once

#include "ipc/control/ControlKinds.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariantMap>
#include <optional>

// The admin's link to the service on control.sock. It uses the frame format
// and HELLO opening of the session link; after HELLO the client sends one
// request and the service answers it with one reply. Both sides live here so
// that they cannot drift apart (see docs/service.md); the frame kinds and
// which request carries which command are in ControlKinds.h.
namespace agent::control {

QString commandName(Command command);
// The command of a word; nothing for an unknown word.
std::optional<Command> commandNamed(const QString& name);

// What a `REQ_SEND` asks for: any command that requestKindOf() sends so
// (not sessions, messages or audit). An empty user means
// every session that announced a login; a negative idle or maxSession means
// "not given".
struct Request
{
    Command command = Command::Message;
    QString user;
    // Instead of user: the sessions of the group's members (primary and
    // supplementary, as the policy resolves them), resolved when it runs.
    QString group;
    QString level;
    QString text; // the message, or the script
    qint64 idle = -1;
    qint64 maxSession = -1;
    // The lock step's keys (SESSION_IDLE_LOCK, SESSION_MAX_LOCKED); negative: not given.
    qint64 lock = -1;
    qint64 maxLocked = -1;
    bool clear = false; // policy: forget what was set for user
    qint64 seconds = -1; // extend: the time added to the maximum session (> 0)
    // A planned logoff: at the next such local time ("HH:MM") or in so many
    // seconds, with warnings so long before it; text is the admin's message.
    QString at;
    qint64 in = -1;
    QList<qint64> warnings;
    bool noNewLogins = false;
    QString cancel; // schedule: the plan to cancel

    // A logoff at a later time rather than now.
    bool isPlanned() const { return command == Command::Logoff && (!at.isEmpty() || in >= 0); }
    // message: the user is to confirm reading it; the reply waits up to wait
    // seconds for every confirmation; sessions of its users that start within
    // keep seconds get it too. Negative: not given.
    bool ack = false;
    qint64 wait = -1;
    qint64 keep = -1;

    QByteArray encode() const;
    // Throws AgentError naming what is wrong with the request.
    static Request decode(const QByteArray& payload);
};

// One row of the sessions reply: a tray agent connection, or a graphical
// session the service knows of that has no agent connected (agent false, no id).
// Empty texts and absent numbers are unknown (null in --json).
struct SessionRow
{
    qint64 id = -1; // the connection id; -1 for a session without an agent
    qint64 uid = -1;
    QString user; // the announced user (or, without an agent, the account); empty when none
    qint64 seconds = 0; // connected, or since the session started
    QString logindSession; // empty when unknown
    bool agent = true;
    QString state; // active, idle, locked or no-agent
    std::optional<qint64> idleSeconds; // without input, by now
    QString lockedSince; // ISO 8601 UTC
    // The soonest forced end: when (ISO 8601 UTC), in how many seconds, and
    // why (idle, max, plan, locked, shutdown).
    QString endsAt;
    std::optional<qint64> endsIn;
    QString endReason;
    std::optional<qint64> extensionsUsed;
    std::optional<qint64> extensionsLeft;
    // Where logind knows them.
    QString remoteHost;
    QString seat;
    QString display;

    QVariantMap toMap() const;
    // Throws AgentError when a field has the wrong type.
    static SessionRow fromMap(const QVariantMap& map);
    // One field per column, "-" for an unknown: id (or -), uid, user,
    // seconds connected (or since the session started; the four columns of
    // older versions), logind session, agent yes/no, state, idle seconds, locked since, forced
    // end (local time with its zone), seconds left, reason, extensions used,
    // extensions left, remote host, seat, display. Texts are escaped by
    // untrustedColumn(): one row, the same columns, whatever the name.
    QString text() const;
};

// The effective policy of a user (or everyone's) and where each value comes
// from: source "user", "group:NAME" or "everyone"; origin "set at run time",
// "file" or "default".
struct PolicyReport
{
    QString user; // empty: everyone's
    qint64 idle = 0;
    QString idleSource;
    QString idleOrigin;
    qint64 maxSession = 0;
    QString maxSessionSource;
    QString maxSessionOrigin;
    qint64 lock = 0;
    QString lockSource;
    QString lockOrigin;
    qint64 maxLocked = 0;
    QString maxLockedSource;
    QString maxLockedOrigin;
    // Why the kept policies could not be read at start; empty when they were.
    QString unreadable;

    QByteArray encode() const;
    // Throws AgentError (or PickleError) when the payload is not a report.
    static PolicyReport decode(const QByteArray& payload);
};

// The REPLY_SENT payload: how many sessions a command reached, and how many
// it skipped (sessions of uid 0, for a caller who is not root).
struct SentReport
{
    qint64 reached = 0;
    qint64 skipped = 0;

    QByteArray encode() const;
    // Reads what it can: a missing or unreadable count is 0.
    static SentReport decode(const QByteArray& payload);
};

// The REQ_POLICY payload: whose policy to show; empty for everyone's.
struct PolicyQuery
{
    QString user;

    QByteArray encode() const;
    // Throws AgentError (or PickleError) when user is not a text.
    static PolicyQuery decode(const QByteArray& payload);
};

bool isLevel(const QString& level);

// The warnings of a planned logoff when the admin gives none: 60, 15, 5 and 1 minutes before.
QList<qint64> defaultLogoffWarnings();

} // namespace agent::control
