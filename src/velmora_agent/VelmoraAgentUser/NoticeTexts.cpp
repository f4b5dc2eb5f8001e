/*
 * Builds the user's sentences about planned logoffs, restarts, shutdowns and refused extensions.
 * serviceNotice() parses the service's mapping and picks the wording, with clockTime() and
 * timeLeft() filling in the times; refusal() works separately from a fixed set of words. Nothing
 * is stored between calls.
 */
#include "NoticeTexts.h"

#include "Globals.h"
#include "ipc/MessageKeys.h"
#include "ipc/session/Notices.h"

#include <algorithm>
#include <cmath>

namespace notice_texts {

// One literal per phrase, unbroken, so that the catalogue check finds it.
// clang-format off
QString timeLeft(double seconds)
{
    // Rounded up, and a time already past counts as 0: 59.2 s becomes 60 and reads as 1 min 0 s.
    const qint64 whole = std::max<qint64>(0, qint64(std::ceil(seconds)));
    // Minutes round up too: 120 s gives 2, 121 s gives 3.
    if (whole >= 120)
        return translate("time", "in %n minute(s)", int((whole + 59) / 60));
    if (whole >= 60)
        return translate("time", "in %1 min %2 s").arg(whole / 60).arg(whole % 60);
    return translate("time", "in %n second(s)", int(whole));
}

QString clockTime(const QDateTime& at)
{
    const QDateTime local = at.toLocalTime();
    return local.toString(local.time().second() ? QStringLiteral("HH:mm:ss") : QStringLiteral("HH:mm"));
}

namespace {

// The machine's own restart or shutdown: the kind said in the user's words.
QString shutdownNotice(const agent::LogoffNotice& notice)
{
    const QString at = clockTime(notice.at);
    // A cancellation returns early, without the time left or the admin's text.
    if (notice.kind == agent::LogoffNotice::Kind::Cancelled)
        return notice.isRestart() ? translate("notice", "The restart of the computer at %1 is cancelled.").arg(at)
                                  : translate("notice", "The shutdown of the computer at %1 is cancelled.").arg(at);
    QString text = notice.isRestart()
        ? translate("notice", "The computer will restart at %1 (%2): this session will be logged off then. Save your work.")
        : translate("notice", "The computer will shut down at %1 (%2): this session will be logged off then. Save your work.");
    text = text.arg(at, timeLeft(double(notice.secondsLeft)));
    // Appended after arg(), so a "%1" in the admin's own words stays as written.
    if (!notice.adminText.isEmpty())
        text += QStringLiteral("\n\n") + notice.adminText;
    return text;
}

} // namespace

std::optional<QString> serviceNotice(const QVariantMap& data)
{
    const std::optional<agent::LogoffNotice> notice = agent::LogoffNotice::fromMap(data);
    if (!notice)
        return std::nullopt;
    // Checked before the kind, because shutdownNotice() words its own cancellations; the other way
    // round, a cancelled restart would read as a cancelled logoff.
    if (!notice->shutdown.isEmpty())
        return shutdownNotice(*notice);
    if (notice->kind == agent::LogoffNotice::Kind::Cancelled)
        return translate("notice", "The planned logoff at %1 is cancelled.").arg(clockTime(notice->at));
    QString text = translate("notice", "This session will be logged off at %1 (%2) for a planned logoff. Save your work.")
        .arg(clockTime(notice->at), timeLeft(double(notice->secondsLeft)));
    if (!notice->adminText.isEmpty())
        text += QStringLiteral("\n\n") + notice->adminText;
    return text;
}

QString refusal(const QString& word, const QString& english)
{
    if (word == agent::refusals::NotAllowed)
        return translate("notice", "Extending the session is not allowed on this computer.");
    if (word == agent::refusals::NoMaximum)
        return translate("notice", "This session has no maximum length.");
    if (word == agent::refusals::NoneLeft)
        return translate("notice", "No more extensions are left for this session.");
    if (word == agent::refusals::UnknownSession)
        return translate("notice", "The service cannot tell which login session this is, so it cannot extend it.");
    if (word == agent::refusals::NotKept)
        return translate("notice", "The service cannot keep more time just now; try again later.");
    // A word not matched above still gives the user a reason, though untranslated.
    return english;
}
// clang-format on

} // namespace notice_texts
