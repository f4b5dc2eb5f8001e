// The notification server double answers as a desktop's server does and
// records what a client sent, urgency byte included.
#include "FakeNotificationsProcess.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Sends Notify to the server on the session bus and blocks up to 5 seconds for the answer. A
// refusal or a missing server comes back as an ErrorMessage, not as a crash or an empty reply, so
// callers check type() or the id in the first reply argument. The application name, the empty icon
// and the body are the same for each call.
QDBusMessage notify(uint replaces, const QString& summary, const QVariantMap& hints, int expire,
    const QStringList& actions = {})
{
    QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("Notify"));
    // The server reads these eight arguments by position: replaces is at 1, the actions at 5, the
    // hints at 6 and the timeout at 7. With another count it answers UnknownMethod.
    m << QStringLiteral("Velmora Agent") << replaces << QString() << summary
      << QStringLiteral("Save your work.") << actions << hints << expire;
    return QDBusConnection::sessionBus().call(m, QDBus::Block, 5000);
}

// Calls a member with arguments as given. Ids are passed as unsigned values (1u), so that they
// travel as D-Bus type u.
QDBusMessage call(const QString& member, const QVariantList& args = {})
{
    QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"),
        member);
    m.setArguments(args);
    return QDBusConnection::sessionBus().call(m, QDBus::Block, 5000);
}

} // namespace

class TestFakeNotifications : public QObject
{
    Q_OBJECT

    // Receive NotificationClosed and ActionInvoked.
public slots:
    // Both receivers must stay slots with these argument types, because the tests connect them by
    // signature through SLOT(). Signals are appended, so a repeated one makes the list comparison
    // fail.
    void onClosed(uint id, uint reason) { m_closed << qMakePair(id, reason); }
    void onAction(uint id, const QString& key) { m_actions << qMakePair(id, key); }

private:
    // Nothing clears these lists between test functions, and the connections outlive the function
    // that made them. The close in actionInvokedOnRequest can therefore add to m_closed too; a new
    // test that compares a list must allow for earlier entries.
    QList<QPair<uint, uint>> m_closed;
    QList<QPair<uint, QString>> m_actions;

private slots:
    void notifyIsRecordedAndClosed()
    {
        FakeNotificationsProcess server;
        QVERIFY(server.ready());
        // Connected before anything is sent, so that the close signal cannot be missed. The empty
        // service name accepts the signal from whichever connection emits it.
        QVERIFY(QDBusConnection::sessionBus().connect(QString(),
            QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint))));

        // The uchar makes the hint a D-Bus byte; a plain 2 would travel as an int32.
        const QVariantMap critical { { QStringLiteral("urgency"), QVariant::fromValue(uchar(2)) } };
        const QDBusMessage first = notify(0, QStringLiteral("Session ends at 18:00"), critical, 0);
        QCOMPARE(first.type(), QDBusMessage::ReplyMessage);
        QCOMPARE(first.arguments().value(0).toUInt(), 1u);
        // Replacing an open notification keeps its id; a new one gets the next.
        QCOMPARE(notify(1, QStringLiteral("Session ends at 18:00 (updated)"), critical, 0)
                     .arguments()
                     .value(0)
                     .toUInt(),
            1u);
        // The replacement left the server's counter at 1, so this notification gets 2.
        QCOMPARE(notify(0, QStringLiteral("other"), {}, -1).arguments().value(0).toUInt(), 2u);

        QVERIFY(server.waitForCalls(3, 5000));
        // Records are in call order, so the first still holds the original summary although its
        // notification was replaced afterwards.
        const QJsonObject n = server.notifications().first();
        QCOMPARE(n.value(QStringLiteral("app_name")).toString(), QStringLiteral("Velmora Agent"));
        QCOMPARE(n.value(QStringLiteral("summary")).toString(), QStringLiteral("Session ends at 18:00"));
        QCOMPARE(n.value(QStringLiteral("body")).toString(), QStringLiteral("Save your work."));
        QCOMPARE(n.value(QStringLiteral("hints")).toObject().value(QStringLiteral("urgency")).toInt(), 2);
        QCOMPARE(n.value(QStringLiteral("expire_timeout")).toInt(), 0);
        QCOMPARE(n.value(QStringLiteral("id")).toInt(), 1);
        QCOMPARE(server.notifications().at(1).value(QStringLiteral("replaces_id")).toInt(), 1);

        QCOMPARE(call(QStringLiteral("CloseNotification"), { 1u }).type(), QDBusMessage::ReplyMessage);
        QVERIFY(server.waitForCalls(1, 5000, QStringLiteral("CloseNotification")));
        QCOMPARE(server.closed().first().value(QStringLiteral("id")).toInt(), 1);
        // The signal reaches the slot only while the event loop runs, which the retrying
        // comparison sees to. Reason 3 stands for a close by CloseNotification.
        QTRY_COMPARE_WITH_TIMEOUT(m_closed, (QList<QPair<uint, uint>> { { 1u, 3u } }), 5000);
    }

    // InvokeAction plays the user choosing an action: ActionInvoked for an
    // open notification's own action, an error for anything else.
    void actionInvokedOnRequest()
    {
        FakeNotificationsProcess server;
        QVERIFY(server.ready());
        QVERIFY(QDBusConnection::sessionBus().connect(QString(),
            QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("ActionInvoked"), this, SLOT(onAction(uint, QString))));
        // Actions alternate key and label. The server keeps the even positions, here only
        // "extend".
        const QDBusMessage shown = notify(0, QStringLiteral("Session ends at 18:00"), {}, 0,
            { QStringLiteral("extend"), QStringLiteral("10 more minutes") });
        const uint id = shown.arguments().value(0).toUInt();
        QVERIFY(!server.invokeAction(id, QStringLiteral("10 more minutes"))); // a label is no key
        // No notification with the following id is open, so the key alone is not enough.
        QVERIFY(!server.invokeAction(id + 1, QStringLiteral("extend")));
        QVERIFY(server.invokeAction(id, QStringLiteral("extend")));
        QTRY_COMPARE_WITH_TIMEOUT(
            m_actions, (QList<QPair<uint, QString>> { { id, QStringLiteral("extend") } }), 5000);
        // The two refused calls count as well, because the server records a call before it checks
        // it.
        QCOMPARE(server.calls(QStringLiteral("InvokeAction")).size(), 3);
        QCOMPARE(call(QStringLiteral("CloseNotification"), { id }).type(), QDBusMessage::ReplyMessage);
        // The key was valid a moment ago; the refusal now comes from the id no longer being open.
        QVERIFY(!server.invokeAction(id, QStringLiteral("extend")));
    }

    void serverQueries()
    {
        FakeNotificationsProcess server({ QStringLiteral("--capabilities"), QStringLiteral("body,actions") });
        QVERIFY(server.ready());
        QCOMPARE(call(QStringLiteral("GetCapabilities")).arguments().value(0).toStringList(),
            (QStringList { QStringLiteral("body"), QStringLiteral("actions") }));
        // The four strings are separate reply arguments, not one list.
        QCOMPARE(call(QStringLiteral("GetServerInformation")).arguments().size(), 4);
        // This also demands that nothing but the two queries above reached the server.
        QCOMPARE(server.calls().size(), 2);
    }

    void refusingAndGoneServer()
    {
        FakeNotificationsProcess server({ QStringLiteral("--fail-notify") });
        QVERIFY(server.ready());
        // The server records the call and then refuses it, hence one record beside the error.
        QCOMPARE(notify(0, QStringLiteral("x"), {}, 0).type(), QDBusMessage::ErrorMessage);
        QCOMPARE(server.notifications().size(), 1);
        server.stop();
        // With the name no longer owned, the error now comes from the bus and the record stays at
        // one entry.
        QCOMPARE(notify(0, QStringLiteral("y"), {}, 0).type(), QDBusMessage::ErrorMessage);
        QCOMPARE(server.notifications().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestFakeNotifications)
#include "tst_doubles_fake_notifications.moc"
