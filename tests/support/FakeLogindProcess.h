#pragma once

#include "DoubleProcess.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QRegularExpression>
#include <QTest>

// Runs <build>/tests/fake_logind on the bus in DBUS_SYSTEM_BUS_ADDRESS for the
// lifetime of the object, reads back the calls it recorded, and shapes its
// sessions through its test-control interface (org.velmora.test.Logind). The
// control calls return false (and warn) when the fake did not answer.
class FakeLogindProcess : public DoubleProcess
{
public:
    explicit FakeLogindProcess(const QStringList& options = {})
        : DoubleProcess(QStringLiteral("fake_logind"), options, QDBusConnection::SystemBus,
            QStringLiteral("org.freedesktop.login1"))
    { }

    // Every call received so far, one line each.
    QStringList calls() const
    {
        QStringList out;
        for (const QByteArray& line : recordedLines())
            out << QString::fromUtf8(line);
        return out;
    }
    // The lines that end a session (Terminate / TerminateSession).
    QStringList terminations() const
    {
        return calls().filter(QRegularExpression(QStringLiteral("^Terminate")));
    }

    // A session that started startedSecondsAgo on seat0, not remote, state
    // "active"; class "user", type "x11" make it a graphical user session.
    // Emits SessionNew; an existing id is replaced.
    bool addSession(const QString& id, uint uid, const QString& name,
        const QString& sessionClass = QStringLiteral("user"), const QString& type = QStringLiteral("x11"),
        uint startedSecondsAgo = 0)
    {
        return control(
            QStringLiteral("AddSession"), { id, uid, name, sessionClass, type, startedSecondsAgo });
    }
    // As addSession, but without SessionNew: a signal the listener missed,
    // so that only ListSessions shows the session.
    bool addUnannouncedSession(const QString& id, uint uid, const QString& name,
        const QString& sessionClass = QStringLiteral("user"), const QString& type = QStringLiteral("x11"),
        uint startedSecondsAgo = 0)
    {
        return control(QStringLiteral("AddUnannouncedSession"),
            { id, uid, name, sessionClass, type, startedSecondsAgo });
    }
    // Any session property, e.g. ("Remote", true) for an ssh login.
    bool setProperty(const QString& id, const QString& property, const QVariant& value)
    {
        return control(
            QStringLiteral("SetProperty"), { id, property, QVariant::fromValue(QDBusVariant(value)) });
    }
    // GetSessionByPID answers id for pid and every process descended from it.
    bool bindPid(qint64 pid, const QString& id)
    {
        return control(QStringLiteral("BindPid"), { uint(pid), id });
    }
    bool setIdle(const QString& id, bool idle, uint sinceSecondsAgo = 0)
    {
        return control(QStringLiteral("SetIdle"), { id, idle, sinceSecondsAgo });
    }
    // As setIdle, but PropertiesChanged names the idle properties as
    // invalidated instead of carrying their values: a listener must read them.
    bool invalidateIdle(const QString& id, bool idle, uint sinceSecondsAgo = 0)
    {
        return control(QStringLiteral("InvalidateIdle"), { id, idle, sinceSecondsAgo });
    }
    // The next count reads (GetAll) of the session fail.
    bool failReads(const QString& id, uint count)
    {
        return control(QStringLiteral("FailReads"), { id, count });
    }
    // Gone as after a logout; emits SessionRemoved.
    bool removeSession(const QString& id) { return control(QStringLiteral("RemoveSession"), { id }); }
    // An idle (or other) inhibitor of uid as if a program of that user held
    // one; its number for removeInhibitor, 0 when the fake did not answer.
    uint addInhibitor(const QString& what, const QString& who, const QString& why, uint uid,
        const QString& mode = QStringLiteral("block"), uint pid = 1)
    {
        QDBusMessage reply;
        if (!call(QStringLiteral("AddInhibitor"), { what, who, why, mode, uid, pid }, &reply))
            return 0;
        return reply.arguments().value(0).toUInt();
    }
    bool removeInhibitor(uint number) { return control(QStringLiteral("RemoveInhibitor"), { number }); }
    // LockedHint as the session's locker would set it; emits PropertiesChanged.
    bool setLocked(const QString& id, bool locked)
    {
        return control(QStringLiteral("SetLocked"), { id, locked });
    }

    // Ids of the sessions asked to end (Terminate / TerminateSession), in order.
    // A test logind that no longer answers gives a list no test expects, so
    // "nothing was terminated" cannot pass on a dead double.
    QStringList terminated() const
    {
        QDBusMessage reply;
        if (!call(QStringLiteral("Terminated"), {}, &reply))
            return { QStringLiteral("(the test logind did not answer: %1)").arg(reply.errorMessage()) };
        return reply.arguments().value(0).toStringList();
    }

private:
    bool call(const QString& member, const QVariantList& args, QDBusMessage* reply = nullptr) const
    {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
            QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.velmora.test.Logind"), member);
        m.setArguments(args);
        const QDBusMessage r = QDBusConnection::systemBus().call(m, QDBus::Block, 5000);
        if (reply)
            *reply = r;
        if (r.type() != QDBusMessage::ReplyMessage) {
            qWarning("fake_logind %s: %s", qPrintable(member), qPrintable(r.errorMessage()));
            return false;
        }
        return true;
    }
    bool control(const QString& member, const QVariantList& args) { return call(member, args); }
};
