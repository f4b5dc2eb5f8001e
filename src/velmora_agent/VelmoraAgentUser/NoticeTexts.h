#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>
#include <optional>

// The sentences the user reads about time, built here in the user's language
// (translate) from what the service sends: its planned-logoff notices, its
// reasons for refusing more time, and the time left before an end. The log
// keeps the service's English.
namespace notice_texts {

// "in 5 minutes"; under two minutes "in 1 min 10 s", under one "in 40 seconds".
QString timeLeft(double seconds);
// A point in time as the user's clock shows it: HH:MM, with seconds when it has any.
QString clockTime(const QDateTime& at);
// The text of a service message: a notice this build knows in the user's
// language (the admin's own words below it, as written); else nothing, and
// the message's own text is shown.
std::optional<QString> serviceNotice(const QVariantMap& data);
// Why more time was refused (the "refusal" word), or the service's own
// English reason when the word is unknown.
QString refusal(const QString& word, const QString& english);

} // namespace notice_texts
