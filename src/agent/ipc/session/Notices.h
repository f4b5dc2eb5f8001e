#pragma once

#include "ipc/session/Messages.h"

#include <QDateTime>
#include <QString>
#include <QVariantMap>
#include <optional>

// The service's own notices to a session, sent as MSG_MESSAGE of level
// warning. Besides the English sentence under "message" (all that agents
// before this field set read) they carry what the sentence is made of, so
// that a tray agent can say it in its user's language: the kind of notice
// ("notice"), the planned time ("at", ISO 8601 UTC), the seconds left at
// sending ("seconds") and the admin's own words ("text", shown as written).
namespace agent {

struct LogoffNotice
{
    enum class Kind { Warning, Cancelled };

    Kind kind = Kind::Warning;
    QDateTime at;
    qint64 secondsLeft = 0; // a warning's; not sent with a cancellation
    QString adminText; // a warning's; empty: none
    // The machine's own scheduled shutdown ("reboot", "poweroff", ...) that
    // this logoff comes with; empty for an admin's planned logoff.
    QString shutdown;
    bool isRestart() const
    {
        return shutdown == QLatin1String("reboot") || shutdown == QLatin1String("kexec");
    }

    // The sentence in English, as the service has always written it.
    QString englishText() const;
    UserMessage toMessage() const;
    QVariantMap toMap() const;
    QByteArray encode() const;
    // Nothing when the payload is no notice this build knows: its "message"
    // is then all there is to show.
    static std::optional<LogoffNotice> fromMap(const QVariantMap& map);
};

} // namespace agent
