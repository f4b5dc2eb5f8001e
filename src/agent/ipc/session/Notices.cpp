#include "Notices.h"

#include "ipc/MessageKeys.h"
#include "ipc/pickle/Pickle.h"

#include <algorithm>

namespace agent {

namespace {

    const QString kWarning = QStringLiteral("logoff_warning");
    const QString kCancelled = QStringLiteral("logoff_cancelled");

    QString timeText(const QDateTime& at)
    {
        const QDateTime local = at.toLocalTime();
        return local.toString(local.time().second() ? QStringLiteral("HH:mm:ss") : QStringLiteral("HH:mm"));
    }

    QString leftText(qint64 seconds)
    {
        if (seconds >= 120)
            return QStringLiteral("%1 minutes").arg((seconds + 30) / 60);
        return QStringLiteral("%1 seconds").arg(std::max<qint64>(seconds, 0));
    }

} // namespace

QString LogoffNotice::englishText() const
{
    if (!shutdown.isEmpty()) {
        if (kind == Kind::Cancelled)
            return (isRestart() ? QStringLiteral("The restart of the computer at %1 is cancelled.")
                                : QStringLiteral("The shutdown of the computer at %1 is cancelled."))
                .arg(timeText(at));
        QString text
            = (isRestart() ? QStringLiteral("The computer will restart at %1 (in %2): this session will "
                                            "be logged off then. Save your work.")
                           : QStringLiteral("The computer will shut down at %1 (in %2): this session will "
                                            "be logged off then. Save your work."))
                  .arg(timeText(at), leftText(secondsLeft));
        if (!adminText.isEmpty())
            text += QStringLiteral("\n\n") + adminText;
        return text;
    }
    if (kind == Kind::Cancelled)
        return QStringLiteral("The planned logoff at %1 is cancelled.").arg(timeText(at));
    QString text = QStringLiteral(
        "This session will be logged off at %1 (in %2) for a planned logoff. Save your work.")
                       .arg(timeText(at), leftText(secondsLeft));
    if (!adminText.isEmpty())
        text += QStringLiteral("\n\n") + adminText;
    return text;
}

UserMessage LogoffNotice::toMessage() const
{
    return UserMessage { QStringLiteral("warning"), englishText(), {}, false };
}

QVariantMap LogoffNotice::toMap() const
{
    QVariantMap map = toMessage().toMap();
    map.insert(keys::Notice, kind == Kind::Cancelled ? kCancelled : kWarning);
    map.insert(keys::At, at.toUTC().toString(Qt::ISODate));
    if (!shutdown.isEmpty())
        map.insert(keys::Shutdown, shutdown);
    if (kind == Kind::Warning) {
        map.insert(keys::Seconds, std::max<qint64>(secondsLeft, 0));
        if (!adminText.isEmpty())
            map.insert(keys::Text, adminText);
    }
    return map;
}

QByteArray LogoffNotice::encode() const
{
    return pickle::dumps(toMap());
}

std::optional<LogoffNotice> LogoffNotice::fromMap(const QVariantMap& map)
{
    const QString kindName = map.value(keys::Notice).toString();
    LogoffNotice notice;
    if (kindName == kWarning)
        notice.kind = Kind::Warning;
    else if (kindName == kCancelled)
        notice.kind = Kind::Cancelled;
    else
        return std::nullopt;
    notice.at = QDateTime::fromString(map.value(keys::At).toString(), Qt::ISODate);
    notice.shutdown = map.value(keys::Shutdown).toString();
    if (!notice.at.isValid())
        return std::nullopt;
    if (notice.kind == Kind::Warning) {
        bool ok = false;
        notice.secondsLeft = map.value(keys::Seconds).toLongLong(&ok);
        if (!ok)
            return std::nullopt;
        notice.adminText = map.value(keys::Text).toString();
    }
    return notice;
}

} // namespace agent
