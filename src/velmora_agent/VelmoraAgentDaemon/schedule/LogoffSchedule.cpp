/*
 * Holds the planned logoffs and works out which warnings and logoffs are due. load() comes before
 * the other calls, since it restores both the plans and the last id used. add(), cancel() and
 * advance() build a changed copy of the list, save it, and only then make it the list in memory,
 * so a failed save leaves the schedule as it was. nextDue() names the moment of the next step, and
 * advance() takes the steps that have come; both need the same heldBefore to agree on which plans
 * wait.
 */
#include "schedule/LogoffSchedule.h"

#include "utils/Errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <algorithm>
#include <functional>

namespace agent::linux_platform {

namespace {

    QJsonObject toJson(const LogoffSchedule::Plan& plan)
    {
        QJsonArray warnings;
        for (const qint64 seconds : plan.warnings)
            warnings.append(seconds);
        // Qt::ISODate writes whole seconds, so a fraction in the plan's time would be lost over a
        // restart.
        return QJsonObject { { QStringLiteral("id"), plan.id },
            { QStringLiteral("at"), plan.at.toUTC().toString(Qt::ISODate) },
            { QStringLiteral("user"), plan.user }, { QStringLiteral("group"), plan.group },
            { QStringLiteral("shutdown"), plan.shutdown }, { QStringLiteral("warnings"), warnings },
            { QStringLiteral("message"), plan.message },
            { QStringLiteral("no_new_logins"), plan.noNewLogins },
            { QStringLiteral("caller_uid"), plan.callerUid }, { QStringLiteral("caller"), plan.caller },
            { QStringLiteral("warnings_given"), plan.warningsGiven } };
    }

    // warningsGiven doubles as the index of the first stage not yet given. With warnings {600,
    // 60}, a value of 1 means the 60 stage is next, and 2 means only the logoff itself is left.
    QDateTime nextStepOf(const LogoffSchedule::Plan& plan)
    {
        return plan.warningsGiven < plan.warnings.size() ? plan.warningTime(plan.warningsGiven) : plan.at;
    }

    // A plan waits as long as its next step lies before heldBefore; a step exactly at that time is
    // not held, and an invalid time holds nothing.
    bool held(const LogoffSchedule::Plan& plan, const QDateTime& heldBefore)
    {
        return heldBefore.isValid() && nextStepOf(plan) < heldBefore;
    }

    LogoffSchedule::Plan fromJson(const QJsonObject& o)
    {
        LogoffSchedule::Plan plan;
        plan.id = o.value(QStringLiteral("id")).toString();
        plan.at = QDateTime::fromString(o.value(QStringLiteral("at")).toString(), Qt::ISODate);
        plan.user = o.value(QStringLiteral("user")).toString();
        plan.group = o.value(QStringLiteral("group")).toString();
        plan.shutdown = o.value(QStringLiteral("shutdown")).toString();
        const QJsonArray warnings = o.value(QStringLiteral("warnings")).toArray();
        for (const QJsonValue& seconds : warnings)
            plan.warnings.append(qint64(seconds.toDouble()));
        plan.message = o.value(QStringLiteral("message")).toString();
        plan.noNewLogins = o.value(QStringLiteral("no_new_logins")).toBool();
        plan.callerUid = qint64(o.value(QStringLiteral("caller_uid")).toDouble(-1));
        plan.caller = o.value(QStringLiteral("caller")).toString();
        // Clamped because it is used as an index into warnings, which therefore has to be read
        // first: a stored 5 with two warnings becomes 2, so only the logoff remains.
        plan.warningsGiven
            = std::clamp(o.value(QStringLiteral("warnings_given")).toInt(), 0, int(plan.warnings.size()));
        // Only the id and the time are indispensable; other missing fields take their empty
        // defaults, and a missing caller_uid becomes -1.
        if (plan.id.isEmpty() || !plan.at.isValid())
            throw AgentError(QStringLiteral("a plan without an id or a time"));
        return plan;
    }

} // namespace

// With an empty path there is no file: load() leaves the list empty, save() does nothing, and the
// plans live in memory only.
LogoffSchedule::LogoffSchedule(const QString& path)
    : m_file(path.isEmpty() ? nullptr : std::make_unique<StateFile>(path))
{ }

void LogoffSchedule::load()
{
    m_plans.clear();
    if (!m_file)
        return;
    const std::optional<StateFile::JsonAtStart> loaded = m_file->readJsonAtStart();
    if (!loaded)
        return;
    const std::optional<QJsonDocument>& document = loaded->document;
    QString problem = loaded->problem;
    QList<Plan> plans;
    if (document) {
        const QJsonArray array = document->object().value(QStringLiteral("plans")).toArray();
        for (const QJsonValue& value : array) {
            try {
                plans.append(fromJson(value.toObject()));
            } catch (const AgentError& e) {
                // One bad plan does not cost the others: the loop goes on, and the first problem
                // found is the one reported.
                if (problem.isEmpty())
                    problem = e.message();
            }
        }
        m_lastId = qint64(document->object().value(QStringLiteral("last_id")).toDouble());
    }
    m_plans = plans;
    // Guards against a last_id lower than a plan's own id: with last_id 7 and a plan 9, the next
    // plan gets 10. An id that is not a number counts as 0 here.
    for (const Plan& plan : std::as_const(m_plans))
        m_lastId = std::max(m_lastId, plan.id.toLongLong());
    if (problem.isEmpty())
        return;
    // Every id the file names, read or not, stays used: the tool and the
    // audit trail have shown them.
    static const QRegularExpression kIds(QStringLiteral("\"(?:last_)?id\"\\s*:\\s*\"?(\\d+)"));
    // Searches the raw text, so it also works where the JSON could not be parsed: a file that
    // breaks off after "id": "12" still raises the last id to 12.
    for (auto it = kIds.globalMatch(QString::fromUtf8(loaded->text)); it.hasNext();)
        m_lastId = std::max(m_lastId, it.next().captured(1).toLongLong());
    // This has to come before the save below, which writes a new document at the same path.
    m_file->setAsideUnreadable(QStringLiteral("schedule"), problem,
        QStringLiteral("%1 whole plan(s) read from it are kept").arg(m_plans.size()));
    // What was read is the schedule now, also for the next start.
    try {
        save(m_plans, m_lastId);
    } catch (const AgentError&) {
        // Written at the next change; the file set aside keeps it meanwhile.
    }
}

// Takes the plans and the last id as arguments instead of reading the members, so that callers can
// save a new state before adopting it.
void LogoffSchedule::save(const QList<Plan>& plans, qint64 lastId) const
{
    if (!m_file)
        return;
    QJsonArray array;
    for (const Plan& plan : plans)
        array.append(toJson(plan));
    const QJsonObject document { { QStringLiteral("last_id"), lastId }, { QStringLiteral("plans"), array } };
    const QByteArray content = QJsonDocument(document).toJson(QJsonDocument::Indented);
    try {
        // Root only: it names users and the admins' messages.
        m_file->write(content, 0600);
    } catch (const AgentError& e) {
        // A full disk still lets a step that shrinks or keeps the file's
        // length (a warning given, a plan done or cancelled) be recorded over
        // the old bytes; blanks after the document mean nothing to a reader.
        try {
            m_file->overwriteInPlace(content, ' ');
        } catch (const AgentError&) {
            // Throws the first error, from the normal write; a bare throw here would pass on the
            // one from the overwrite instead.
            throw e;
        }
    }
}

QDateTime LogoffSchedule::inSeconds(const QDateTime& now, qint64 seconds)
{
    QDateTime at = now.toUTC().addSecs(seconds);
    // Rounds up to a whole second, never down, so the plan does not come earlier than asked:
    // 12:00:00.250 plus 60 s gives 12:01:00.250 and then 12:01:01.000.
    if (const int ms = at.time().msec())
        at = at.addMSecs(1000 - ms);
    return at;
}

QDateTime LogoffSchedule::nextClockTime(const QDateTime& now, int hour, int minute)
{
    const QDateTime local = now.toLocalTime();
    QDateTime at(local.date(), QTime(hour, minute), Qt::LocalTime);
    // A time equal to now already means tomorrow. The new day is built from its date rather than
    // by adding 24 hours, so the clock time stays as asked when daylight saving changes overnight.
    if (at <= local)
        at = QDateTime(local.date().addDays(1), QTime(hour, minute), Qt::LocalTime);
    return at.toUTC();
}

QList<qint64> LogoffSchedule::stagesFrom(const QList<qint64>& asked, const QDateTime& now,
    const QDateTime& at, QList<qint64>* dropped, bool warnOnceAnyPast)
{
    // Sorts the stages by whether there is still time for them. With 400 s left, {900, 300, 60}
    // keeps {300, 60} and passes 900; warnOnceAnyPast then puts 400 in front, a stage that is due
    // at once. With 30 s left all three are past, and {30} is the result either way.
    const qint64 left = now.secsTo(at);
    QList<qint64> kept;
    QList<qint64> past;
    for (const qint64 seconds : asked) {
        if (seconds <= left)
            kept.append(seconds);
        else if (seconds > 0)
            past.append(seconds);
    }
    // A plan shorter than all its stages still warns: once, now. The
    // machine's shutdown warns at once as soon as its first stage is past:
    // nobody set it with this service's stages in mind.
    if ((kept.isEmpty() || warnOnceAnyPast) && !past.isEmpty() && left > 0)
        kept.prepend(left);
    std::sort(past.begin(), past.end(), std::greater<qint64>());
    if (dropped)
        *dropped = past;
    return kept;
}

QString LogoffSchedule::add(Plan plan)
{
    plan.id = QString::number(m_lastId + 1);
    plan.at = plan.at.toUTC();
    plan.warningsGiven = 0;
    // The order of these steps matters: std::unique removes only neighbours that are equal, so the
    // list is sorted first. Longest first is also the order in which advance() walks the stages.
    // {60, 300, 60, 0} ends as {300, 60}.
    std::sort(plan.warnings.begin(), plan.warnings.end(), std::greater<qint64>());
    plan.warnings.erase(std::unique(plan.warnings.begin(), plan.warnings.end()), plan.warnings.end());
    plan.warnings.erase(
        std::remove_if(plan.warnings.begin(), plan.warnings.end(), [](qint64 s) { return s <= 0; }),
        plan.warnings.end());
    QList<Plan> next = m_plans;
    next.append(plan);
    save(next, m_lastId + 1); // throws: nothing changed
    m_plans = next;
    ++m_lastId;
    return plan.id;
}

std::optional<LogoffSchedule::Plan> LogoffSchedule::cancel(const QString& id)
{
    const auto it = std::find_if(m_plans.cbegin(), m_plans.cend(), [&](const Plan& p) { return p.id == id; });
    if (it == m_plans.cend())
        return std::nullopt;
    // Copied before m_plans is replaced, because the iterator points into the old list. An unknown
    // id has returned by now without touching the file.
    const Plan plan = *it;
    QList<Plan> next = m_plans;
    next.removeAt(int(it - m_plans.cbegin()));
    save(next, m_lastId);
    m_plans = next;
    return plan;
}

QList<LogoffSchedule::Due> LogoffSchedule::advance(
    const QDateTime& now, QString* recordError, const QDateTime& heldBefore)
{
    QList<Due> due;
    QList<Plan> next;
    for (const Plan& plan : std::as_const(m_plans)) {
        // A held plan goes over unchanged, even when its logoff time has passed.
        if (held(plan, heldBefore)) {
            next.append(plan);
            continue;
        }
        // A plan whose time has come is not added to next, so it leaves the schedule with this
        // step. Its last figure counts the warnings never given: 2 for a plan with three stages of
        // which one was given.
        if (plan.at <= now) {
            due.append(Due { Step::Logoff, plan, 0, int(plan.warnings.size()) - plan.warningsGiven });
            continue;
        }
        Plan advanced = plan;
        int latest = -1;
        // Looks for the latest stage already reached, so that several missed stages make one
        // warning. With {600, 300, 60}, none given and 200 s left, stages 0 and 1 are past: one
        // warning goes out with 200 s left and 1 stage skipped, and warningsGiven becomes 2.
        for (int stage = plan.warningsGiven; stage < plan.warnings.size(); ++stage) {
            if (plan.warningTime(stage) <= now)
                latest = stage;
        }
        if (latest >= 0) {
            due.append(Due { Step::Warn, plan, now.secsTo(plan.at), latest - plan.warningsGiven });
            advanced.warningsGiven = latest + 1;
        }
        next.append(advanced);
    }
    if (due.isEmpty())
        return due;
    // Kept before anything is sent: a crash right after gives a warning
    // once too few rather than twice, and a step that cannot be kept does
    // not go out yet, so that a restart cannot repeat it.
    try {
        save(next, m_lastId);
    } catch (const AgentError& e) {
        if (recordError)
            *recordError = e.message();
        // m_plans is still the old list, so the next call finds the same steps again.
        return {};
    }
    m_plans = next;
    // The soonest logoff comes first; plans for the same moment keep their order in the list.
    std::stable_sort(
        due.begin(), due.end(), [](const Due& a, const Due& b) { return a.plan.at < b.plan.at; });
    return due;
}

// Empty when there are no plans or all are held. The time may already be past if advance() has not
// yet taken the step, so a caller has to treat such a time as due now.
std::optional<QDateTime> LogoffSchedule::nextDue(const QDateTime& heldBefore) const
{
    std::optional<QDateTime> soonest;
    for (const Plan& plan : m_plans) {
        if (held(plan, heldBefore))
            continue;
        const QDateTime when = nextStepOf(plan);
        if (!soonest || when < *soonest)
            soonest = when;
    }
    return soonest;
}

bool LogoffSchedule::keepsLoginsOut(const QDateTime& now) const
{
    return std::any_of(m_plans.cbegin(), m_plans.cend(),
        [&](const Plan& p) { return p.noNewLogins && p.closesLogins() <= now; });
}

// Gives back warnings already sent, with the time left counted from now rather than from when they
// went out: a 600 s warning asked for 200 s later shows 400. Nothing is marked or saved, so it can
// be asked repeatedly.
QList<LogoffSchedule::Due> LogoffSchedule::warningsInForce(const QString& user, const QDateTime& now) const
{
    QList<Due> inForce;
    for (const Plan& plan : m_plans) {
        if (plan.warningsGiven > 0 && (plan.user.isEmpty() || plan.user == user))
            inForce.append(Due { Step::Warn, plan, now.secsTo(plan.at), 0 });
    }
    return inForce;
}

} // namespace agent::linux_platform
