#pragma once

#include "DoubleProcess.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// Runs <build>/tests/fake_notifications (org.freedesktop.Notifications) on the
// session bus in DBUS_SESSION_BUS_ADDRESS for the lifetime of the object (stop()
// ends it early: from then on no server answers) and reads back the calls it
// recorded, one JSON object each (see the top of
// fake_notifications.cpp for the fields).
class FakeNotificationsProcess : public DoubleProcess
{
public:
    explicit FakeNotificationsProcess(const QStringList& options = {})
        : DoubleProcess(QStringLiteral("fake_notifications"), options, QDBusConnection::SessionBus,
            QStringLiteral("org.freedesktop.Notifications"))
    { }

    // Every call so far, in order; with member set, only the calls of that member.
    QList<QJsonObject> calls(const QString& member = {}) const
    {
        QList<QJsonObject> out;
        for (const QByteArray& line : recordedLines()) {
            const QJsonObject call = QJsonDocument::fromJson(line).object();
            if (!call.isEmpty()
                && (member.isEmpty() || call.value(QStringLiteral("call")).toString() == member))
                out << call;
        }
        return out;
    }
    QList<QJsonObject> notifications() const { return calls(QStringLiteral("Notify")); }
    QList<QJsonObject> closed() const { return calls(QStringLiteral("CloseNotification")); }

    // As if the user chose the action key of notification id: the server
    // emits ActionInvoked. False when it refused (no such open notification
    // or action).
    bool invokeAction(uint id, const QString& key) const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("InvokeAction"));
        call << id << key;
        return QDBusConnection::sessionBus().call(call, QDBus::Block, 3000).type()
            == QDBusMessage::ReplyMessage;
    }

    // Waits until at least count calls of member (all calls when empty) have
    // arrived; false on timeout. Keeps the event loop running meanwhile.
    bool waitForCalls(int count, int timeoutMs, const QString& member = QStringLiteral("Notify")) const
    {
        QElapsedTimer timer;
        timer.start();
        while (calls(member).size() < count && timer.elapsed() < timeoutMs)
            QTest::qWait(20);
        return calls(member).size() >= count;
    }
};
