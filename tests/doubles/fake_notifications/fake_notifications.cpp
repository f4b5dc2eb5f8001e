// fake_notifications: a desktop notification server on a private session bus,
// for tests.
//
//   fake_notifications RECORD_FILE [--fail-notify] [--capabilities CAP,CAP...]
//
// Owns org.freedesktop.Notifications on the bus in DBUS_SESSION_BUS_ADDRESS
// (object /org/freedesktop/Notifications), prints "ready" on standard output
// once the name is owned, and runs until killed.
//
//   Notify(s app_name, u replaces_id, s app_icon, s summary, s body, as actions,
//          a{sv} hints, i expire_timeout) -> u id
//       ids count up from 1; a replaces_id of a notification still open is
//       answered with that id. With --fail-notify: an error, still recorded.
//   CloseNotification(u id)  emits NotificationClosed(id, 3) for an open one
//   GetCapabilities() -> as  "body" unless --capabilities says otherwise
//   GetServerInformation() -> (s name, s vendor, s version, s spec_version)
//   InvokeAction(u id, s key)  (tests only) emits ActionInvoked(id, key) as if
//       the user chose that action of that notification; an error when the
//       notification is not open or has no such action
//
// Every call appends one JSON object on a line of its own to RECORD_FILE,
// written and flushed at once:
//   {"call":"Notify","id":1,"app_name":..,"replaces_id":..,"app_icon":..,
//    "summary":..,"body":..,"actions":[..],"hints":{"urgency":2,..},"expire_timeout":0}
//   {"call":"CloseNotification","id":1}   {"call":"InvokeAction","id":1,"key":"extend"}
//   {"call":"GetCapabilities"}   {"call":"GetServerInformation"}
// Hint values are recorded as JSON numbers, strings or booleans; anything
// else (image data) as its D-Bus signature.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>
#include <cstdio>

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QJsonValue jsonOf(const QVariant& value)
{
    if (value.userType() == qMetaTypeId<QDBusVariant>())
        return jsonOf(value.value<QDBusVariant>().variant());
    if (value.userType() == qMetaTypeId<QDBusArgument>())
        return QStringLiteral("<%1>").arg(value.value<QDBusArgument>().currentSignature());
    switch (value.userType()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return value.toDouble();
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QStringList:
        return QJsonArray::fromStringList(value.toStringList());
    default:
        return QStringLiteral("<%1>").arg(QString::fromLatin1(value.typeName()));
    }
}

class FakeNotifications : public QDBusVirtualObject
{
public:
    QString recordFile;
    bool failNotify = false;
    QStringList capabilities { QStringLiteral("body") };
    QDBusConnection* bus = nullptr;

    QString introspect(const QString&) const override
    {
        return QStringLiteral(R"(<interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface>
)");
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.path() != kPath)
            return false;
        connection.send(answer(message));
        return true;
    }

private:
    uint m_lastId = 0;
    QSet<uint> m_open;
    QHash<uint, QStringList> m_actions; // the action keys of each open notification

    void record(const QJsonObject& call) const
    {
        QFile file(recordFile);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            file.write(QJsonDocument(call).toJson(QJsonDocument::Compact) + '\n');
            file.close();
        }
    }

    QDBusMessage answer(const QDBusMessage& m)
    {
        const QString member = m.member();
        const QVariantList a = m.arguments();
        if (member == QLatin1String("Notify") && a.size() == 8) {
            const uint replaces = a.at(1).toUInt();
            const uint id = replaces != 0 && m_open.contains(replaces) ? replaces : ++m_lastId;
            QJsonObject hints;
            const QVariantMap hintMap = qdbus_cast<QVariantMap>(a.at(6));
            for (auto it = hintMap.cbegin(); it != hintMap.cend(); ++it)
                hints[it.key()] = jsonOf(it.value());
            QJsonObject call { { QStringLiteral("call"), member },
                { QStringLiteral("id"), failNotify ? 0 : int(id) },
                { QStringLiteral("app_name"), a.at(0).toString() },
                { QStringLiteral("replaces_id"), int(replaces) },
                { QStringLiteral("app_icon"), a.at(2).toString() },
                { QStringLiteral("summary"), a.at(3).toString() },
                { QStringLiteral("body"), a.at(4).toString() },
                { QStringLiteral("actions"), QJsonArray::fromStringList(a.at(5).toStringList()) },
                { QStringLiteral("hints"), hints }, { QStringLiteral("expire_timeout"), a.at(7).toInt() } };
            record(call);
            if (failNotify) {
                if (id == m_lastId)
                    --m_lastId;
                return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                    QStringLiteral("notifications refused"));
            }
            m_open.insert(id);
            const QStringList actions = a.at(5).toStringList();
            QStringList keys;
            for (int i = 0; i + 1 < actions.size(); i += 2)
                keys << actions.at(i);
            m_actions.insert(id, keys);
            return m.createReply(id);
        }
        if (member == QLatin1String("CloseNotification") && a.size() == 1) {
            const uint id = a.at(0).toUInt();
            record({ { QStringLiteral("call"), member }, { QStringLiteral("id"), int(id) } });
            if (m_open.remove(id)) {
                QDBusMessage closed
                    = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("NotificationClosed"));
                closed << id << 3u; // closed by a call to CloseNotification
                bus->send(closed);
            }
            return m.createReply();
        }
        if (member == QLatin1String("InvokeAction") && a.size() == 2) {
            const uint id = a.at(0).toUInt();
            const QString key = a.at(1).toString();
            record({ { QStringLiteral("call"), member }, { QStringLiteral("id"), int(id) },
                { QStringLiteral("key"), key } });
            if (!m_open.contains(id) || !m_actions.value(id).contains(key))
                return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                    QStringLiteral("notification %1 has no open action %2").arg(id).arg(key));
            QDBusMessage invoked
                = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("ActionInvoked"));
            invoked << id << key;
            bus->send(invoked);
            return m.createReply();
        }
        if (member == QLatin1String("GetCapabilities")) {
            record({ { QStringLiteral("call"), member } });
            return m.createReply(capabilities);
        }
        if (member == QLatin1String("GetServerInformation")) {
            record({ { QStringLiteral("call"), member } });
            return m.createReply(QVariantList { QStringLiteral("fake_notifications"),
                QStringLiteral("Velmora tests"), QStringLiteral("1.0"), QStringLiteral("1.2") });
        }
        record({ { QStringLiteral("call"), member } });
        return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
            QStringLiteral("fake_notifications does not implement %1").arg(member));
    }
};

int usage()
{
    std::fprintf(
        stderr, "usage: fake_notifications RECORD_FILE [--fail-notify] [--capabilities CAP,CAP...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty() || args.first().startsWith(QLatin1Char('-')))
        return usage();
    FakeNotifications server;
    server.recordFile = args.first();
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--fail-notify"))
            server.failNotify = true;
        else if (args.at(i) == QLatin1String("--capabilities") && i + 1 < args.size())
            server.capabilities = args.at(++i).split(QLatin1Char(','), Qt::SkipEmptyParts);
        else
            return usage();
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    server.bus = &bus;
    if (!bus.isConnected()) {
        std::fprintf(
            stderr, "fake_notifications: no session bus: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    if (!bus.registerVirtualObject(kPath, &server) || !bus.registerService(kInterface)) {
        std::fprintf(stderr, "fake_notifications: cannot own %s: %s\n", qPrintable(kInterface),
            qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
