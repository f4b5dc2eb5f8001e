#include "control/PolkitAuthority.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QFile>

namespace agent::linux_platform {

namespace {

    const QString kService = QStringLiteral("org.freedesktop.PolicyKit1");
    const QString kPath = QStringLiteral("/org/freedesktop/PolicyKit1/Authority");
    const QString kInterface = QStringLiteral("org.freedesktop.PolicyKit1.Authority");
    // CheckAuthorizationFlags: none, so never AllowUserInteraction.
    constexpr uint kNoInteraction = 0;

    // (sa{sv}): the subject kind and its details, typed as polkitd reads them.
    QDBusArgument subjectArgument(const PolkitAuthority::Subject& subject)
    {
        QDBusArgument argument;
        argument.beginStructure();
        argument << QStringLiteral("unix-process");
        argument.beginMap(QVariant::String, qMetaTypeId<QDBusVariant>());
        const auto entry = [&argument](const QString& key, const QVariant& value) {
            argument.beginMapEntry();
            argument << key << QDBusVariant(value);
            argument.endMapEntry();
        };
        entry(QStringLiteral("pid"), QVariant::fromValue(quint32(subject.pid)));
        entry(QStringLiteral("start-time"), QVariant::fromValue(quint64(subject.startTime)));
        entry(QStringLiteral("uid"), QVariant::fromValue(qint32(subject.uid)));
        argument.endMap();
        argument.endStructure();
        return argument;
    }

    QDBusArgument detailsArgument(const PolkitAuthority::Details& details)
    {
        QDBusArgument argument;
        argument.beginMap(QVariant::String, QVariant::String);
        for (auto it = details.cbegin(); it != details.cend(); ++it) {
            argument.beginMapEntry();
            argument << it.key() << it.value();
            argument.endMapEntry();
        }
        argument.endMap();
        return argument;
    }

    PolkitAuthority::Decision decisionOf(const QDBusMessage& reply, const QString& action, int timeoutMs)
    {
        using Result = PolkitAuthority::Decision::Result;
        if (reply.type() != QDBusMessage::ReplyMessage) {
            const QString error = reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply")
                ? QStringLiteral("no answer within %1 s").arg(double(timeoutMs) / 1000)
                : reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
            return { Result::Failed,
                QStringLiteral("polkit could not decide on %1 (%2)").arg(action, error) };
        }
        // (bba{ss}): is_authorized, is_challenge, details.
        bool authorized = false;
        bool challenge = false;
        if (reply.arguments().size() == 1 && reply.arguments().first().canConvert<QDBusArgument>()) {
            const QDBusArgument result = reply.arguments().first().value<QDBusArgument>();
            if (result.currentSignature() == QLatin1String("(bba{ss})")) {
                // Read to its end: a structure left open keeps its reader alive.
                QMap<QString, QString> details;
                result.beginStructure();
                result >> authorized >> challenge >> details;
                result.endStructure();
            } else {
                return { Result::Failed,
                    QStringLiteral("polkit gave an answer of type %1 on %2")
                        .arg(result.currentSignature(), action) };
            }
        }
        if (authorized)
            return { Result::Granted, {} };
        if (challenge)
            return { Result::Refused,
                QStringLiteral("polkit wants an authentication for %1, which a control request cannot give; "
                               "a polkit rule must allow it")
                    .arg(action) };
        return { Result::Refused, QStringLiteral("polkit does not allow %1").arg(action) };
    }

} // namespace

PolkitAuthority::PolkitAuthority(int timeoutMs, QObject* parent)
    : QObject(parent)
    , m_timeoutMs(timeoutMs)
{ }

void PolkitAuthority::check(const QString& action, const Subject& subject, const Details& details,
    std::function<void(const Decision&)> done)
{
    QDBusMessage call
        = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CheckAuthorization"));
    call << QVariant::fromValue(subjectArgument(subject)) << action
         << QVariant::fromValue(detailsArgument(details)) << kNoInteraction << QString();
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        done({ Decision::Result::Failed,
            QStringLiteral("polkit could not decide on %1 (no system bus: %2)")
                .arg(action, bus.lastError().message()) });
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, m_timeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [done = std::move(done), action, timeoutMs = m_timeoutMs](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            done(decisionOf(w->reply(), action, timeoutMs));
        });
}

std::optional<quint64> PolkitAuthority::startTimeOf(pid_t pid)
{
    // Field 22 of /proc/PID/stat. The second field, the command name in
    // parentheses, may itself hold spaces and parentheses: counting starts
    // after its last ')'.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = line.mid(close + 1).simplified().split(' ');
    // After the name: state is field 3, so starttime is the 20th here.
    constexpr int kStartTimeAfterName = 22 - 3;
    if (fields.size() <= kStartTimeAfterName)
        return std::nullopt;
    bool ok = false;
    const quint64 start = fields.at(kStartTimeAfterName).toULongLong(&ok);
    return ok ? std::optional<quint64>(start) : std::nullopt;
}

} // namespace agent::linux_platform
