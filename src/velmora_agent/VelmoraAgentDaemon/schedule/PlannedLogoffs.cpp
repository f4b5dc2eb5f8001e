/*
 * Turns requests for a planned logoff, and the machine's own scheduled shutdown, into plans, then
 * warns and logs off the sessions they concern. A single-shot timer leads to onTimer(), which asks
 * the LogoffSchedule what is due, carries it out and arms the timer for the next moment that
 * matters. m_pendingEnds and m_lateLogoffs hold what a sent logoff still leaves to do, and
 * m_nologinWritten tracks the file that closes logins. start() reads the plans of an earlier run.
 * A change to the schedule or to those lists has to be followed by updateNologin() and rearm().
 */
#include "schedule/PlannedLogoffs.h"

#include "ipc/control/ControlProtocol.h"
#include "ipc/session/MessageKinds.h"
#include "ipc/session/Messages.h"
#include "ipc/session/Notices.h"
#include "log/Logger.h"
#include "logind/LogindSessions.h"
#include "records/AuditLog.h"
#include "sessions/SessionAccess.h"
#include "sessions/SessionHandler.h"
#include "sessions/SessionRegistry.h"
#include "utils/AtomicFile.h"
#include "utils/Clock.h"
#include "utils/Durations.h"
#include "utils/Errors.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <sys/timerfd.h>
#include <unistd.h>

namespace agent::linux_platform {

namespace {

    // Marks the nologin file as ours: only a file holding it is ever removed,
    // never one an admin wrote.
    const QByteArray kNologinMark = QByteArrayLiteral("(Velmora agent: planned logoff)");

    // The longest single wait: where the wall clock is set without the
    // kernel telling us (no timerfd), a due step is at most this late.
    constexpr qint64 kMaxWaitMs = 60 * 1000;
    // Steps that could not be recorded are tried again this often.
    constexpr qint64 kRecordRetryMs = 5000;

    // The shutdown is looked at first because a plan that follows one carries neither user nor
    // group and would read as a plain "everyone". Names go through untrusted() on their way into
    // the log text; the audit fields below take them as they are.
    QString whoText(const LogoffSchedule::Plan& plan)
    {
        if (!plan.shutdown.isEmpty())
            return QStringLiteral("everyone (the machine's %1)").arg(untrusted(plan.shutdown));
        if (!plan.group.isEmpty())
            return QStringLiteral("group ") + untrusted(plan.group);
        return plan.user.isEmpty() ? QStringLiteral("everyone")
                                   : QStringLiteral("user ") + untrusted(plan.user);
    }

    // The warning a plan's targets see, with the admin's words below it.
    QByteArray warningMessage(const LogoffSchedule::Plan& plan, qint64 secondsLeft)
    {
        return LogoffNotice { LogoffNotice::Kind::Warning, plan.at, secondsLeft, plan.message, plan.shutdown }
            .encode();
    }

    // What every audit record of a plan says.
    QJsonObject planFields(const LogoffSchedule::Plan& plan)
    {
        // An empty name becomes a JSON null, so a record tells "none given" apart from a name.
        return QJsonObject { { QStringLiteral("id"), plan.id },
            { QStringLiteral("at"), plan.at.toUTC().toString(Qt::ISODate) },
            { QStringLiteral("user"), plan.user.isEmpty() ? QJsonValue() : QJsonValue(plan.user) },
            { QStringLiteral("group"), plan.group.isEmpty() ? QJsonValue() : QJsonValue(plan.group) },
            { QStringLiteral("shutdown"),
                plan.shutdown.isEmpty() ? QJsonValue() : QJsonValue(plan.shutdown) },
            { QStringLiteral("caller_uid"), plan.callerUid } };
    }

    // On an equal key `more` wins. The callers keep clear of the keys of planFields(): a late
    // logoff, for one, names the session's user "login", so that the plan's own "user" survives.
    QJsonObject with(QJsonObject fields, const QJsonObject& more)
    {
        for (auto it = more.constBegin(); it != more.constEnd(); ++it)
            fields.insert(it.key(), it.value());
        return fields;
    }

} // namespace

// No plan is read here; that is left to start(). Until then m_startedAt and m_holdUntil are not
// set, which is why they are tested with isValid() before anything is compared with them.
PlannedLogoffs::PlannedLogoffs(SessionHandler& sessions, const SessionRegistry& registry,
    LogindSessions& logind, AuditLog& audit, const SessionAccess& access, const Options& options,
    QObject* parent)
    : QObject(parent)
    , m_sessions(sessions)
    , m_registry(registry)
    , m_logind(logind)
    , m_audit(audit)
    , m_access(access)
    , m_options(options)
    , m_schedule(options.schedulePath)
{
    // One wait at a time: onTimer() ends in rearm(), which works out the next wait afresh, so
    // plans need no timers of their own.
    m_timer.setSingleShot(true);
    // A coarse timer may wake early, and the stage would wait for the next wake.
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &PlannedLogoffs::onTimer);
    connect(&sessions, &SessionHandler::loggedIn, this, &PlannedLogoffs::onLoggedIn);
    watchClockChanges();
}

PlannedLogoffs::~PlannedLogoffs()
{
    if (m_clockFd >= 0)
        ::close(m_clockFd);
}

void PlannedLogoffs::watchClockChanges()
{
    // A timer on CLOCK_REALTIME that never expires but is cancelled when the
    // clock is set (TFD_TIMER_CANCEL_ON_SET): its descriptor turns readable,
    // and the plan timer, which counts elapsed time, is armed again.
    m_clockFd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    const auto arm = [this] {
        itimerspec never = {};
        never.it_value.tv_sec = std::numeric_limits<time_t>::max() / 2;
        return ::timerfd_settime(m_clockFd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never, nullptr)
            == 0;
    };
    if (m_clockFd < 0 || !arm()) {
        // Logged before close(), which may change errno. Without the descriptor the plans still
        // run: rearm() never waits longer than kMaxWaitMs, so a changed clock is noticed at the
        // next wake. The -1 below keeps the destructor from closing the descriptor again.
        logger.warn(QStringLiteral("Clock changes not followed ({}): a planned logoff may be up to {} s late "
                                   "after the clock is set"),
            errnoText(errno), kMaxWaitMs / 1000);
        if (m_clockFd >= 0)
            ::close(m_clockFd);
        m_clockFd = -1;
        return;
    }
    auto* notifier = new QSocketNotifier(m_clockFd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, arm] {
        // The count itself is of no use, but the read is needed: it takes the cancellation off the
        // descriptor, which would otherwise stay readable and wake the notifier over and over.
        quint64 expirations = 0;
        // ECANCELED: the clock was set. Armed again for the next change.
        if (::read(m_clockFd, &expirations, sizeof expirations) < 0 && errno == ECANCELED) {
            arm();
            logger.info(QStringLiteral("The clock was set: planned logoffs are timed again"));
            rearm();
        }
    });
}

QDateTime PlannedLogoffs::now() const
{
    return Clock::instance().currentDateTime().toUTC();
}

// A warning meant for 300 s before the logoff and sent 4 ms late has 299996 ms left: with 500
// added, the division gives 300, where a plain one would give 299. A time just gone by, such as -4
// ms, gives 0.
qint64 PlannedLogoffs::secondsUntil(const QDateTime& at) const
{
    // Rounded: a stage's timer wakes a few milliseconds after its time.
    return (now().msecsTo(at) + 500) / 1000;
}

void PlannedLogoffs::start()
{
    // A failed read does not stop the service: it goes on with an empty schedule.
    try {
        m_schedule.load();
    } catch (const AgentError& e) {
        logger.warn(QStringLiteral("Planned logoffs not read, none is carried out: {}"), e.message());
    }
    if (!m_schedule.plans().isEmpty())
        logger.info(QStringLiteral("{} planned logoff(s) kept"), m_schedule.plans().size());
    // What fell due while the service was down is done once the agents,
    // which lost their connection with the old service, are back.
    m_startedAt = now();
    // Until this moment heldBefore() returns m_startedAt, so only what fell due before the start
    // waits. With a start at 12:00:00 and reconnectMs at 30000, a logoff due at 11:58:00 goes out
    // at 12:00:30, while another plan's warning for 12:00:10 goes out on time.
    m_holdUntil = m_startedAt.addMSecs(m_options.reconnectMs);
    if (const std::optional<QDateTime> next = m_schedule.nextDue(); next && *next <= m_startedAt)
        logger.info(QStringLiteral("Planned logoff steps fell due while the service was down: carried out "
                                   "in {} ms, when the agents have connected again"),
            m_options.reconnectMs);
    // A file left by a run that ended with logins closed is unknown to m_nologinWritten, so
    // updateNologin() would not remove it; it goes here, before that. If a plan still keeps logins
    // out, the file stays and updateNologin() writes it anew.
    if (!m_schedule.keepsLoginsOut(now()) && nologinIsOurs()) {
        logger.info(
            QStringLiteral("Removing the stale {} of an earlier planned logoff"), m_options.nologinPath);
        removeNologin();
    }
    updateNologin();
    rearm();
}

// Throws AgentError when the clock time cannot be parsed or the schedule cannot keep the plan.
// Both happen before the audit record, so the trail names no plan that was refused.
LogoffSchedule::Plan PlannedLogoffs::plan(
    const control::Request& request, qint64 callerUid, QList<qint64>* dropped, const QString& shutdown)
{
    const QDateTime t = now();
    LogoffSchedule::Plan plan;
    // An `in` of 0 or more wins and `at` is not looked at; a negative one means that a clock time
    // was given.
    if (request.in >= 0) {
        plan.at = LogoffSchedule::inSeconds(t, request.in);
    } else {
        const std::optional<QPair<int, int>> clock = agent::parseClockTime(request.at);
        if (!clock)
            throw AgentError(QStringLiteral("the time '%1' is not HH:MM").arg(request.at));
        plan.at = LogoffSchedule::nextClockTime(t, clock->first, clock->second);
    }
    QList<qint64> past;
    plan.warnings = LogoffSchedule::stagesFrom(request.warnings, t, plan.at, &past, !shutdown.isEmpty());
    if (dropped)
        *dropped = past;
    plan.user = request.user;
    plan.group = request.group;
    plan.shutdown = shutdown;
    plan.message = request.text;
    plan.noNewLogins = request.noNewLogins;
    plan.callerUid = callerUid;
    // Read back after add(), which sets the id and warningsGiven on its own copy, so that the
    // records and the caller get the plan as it is kept. find() cannot come back empty here, as
    // the plan was added just before.
    plan.id = m_schedule.add(plan);
    plan = *find(plan.id);
    QJsonArray warnings;
    for (const qint64 seconds : plan.warnings)
        warnings.append(seconds);
    QJsonArray droppedStages;
    for (const qint64 seconds : past)
        droppedStages.append(seconds);
    m_audit.record(QStringLiteral("schedule_set"),
        with(planFields(plan),
            { { QStringLiteral("warnings"), warnings }, { QStringLiteral("message"), plan.message },
                { QStringLiteral("no_new_logins"), plan.noNewLogins },
                { QStringLiteral("warnings_dropped"), droppedStages } }));
    logger.info(QStringLiteral("Planned logoff {} for {} at {} ({} warning(s)) by uid {}"), plan.id,
        whoText(plan), plan.at.toLocalTime().toString(Qt::ISODate), plan.warnings.size(), callerUid);
    // A stage due at once goes out now.
    onTimer();
    // This copy is older than the onTimer() call: a warning that has just gone out is not counted
    // in its warningsGiven.
    return plan;
}

std::optional<LogoffSchedule::Plan> PlannedLogoffs::find(const QString& id) const
{
    for (const LogoffSchedule::Plan& plan : m_schedule.plans()) {
        if (plan.id == id)
            return plan;
    }
    return std::nullopt;
}

// Works on the copy the schedule hands back, since the plan is already gone from it. The notice is
// sent even if no warning had been given. Once a plan's logoff has gone out its id is unknown
// here, so nothing is returned, and the end waiting in m_pendingEnds still takes place.
std::optional<PlannedLogoffs::Cancelled> PlannedLogoffs::cancel(const QString& id, qint64 callerUid)
{
    const std::optional<LogoffSchedule::Plan> plan = m_schedule.cancel(id);
    if (!plan)
        return std::nullopt;
    Cancelled cancelled { *plan, 0, 0 };
    // The notice reaches no further than the canceller may: a member's
    // cancel of root's plan never reaches a session of uid 0. Root's cancel
    // tells whom the plan warned.
    const SessionAccess::Targets targets = targetsOf(
        m_access.isPrivileged(callerUid) ? plan->callerUid : callerUid, control::Command::Schedule, *plan);
    cancelled.skipped = targets.skipped;
    cancelled.reached = m_sessions.sendTo(targets.reached, MSG_MESSAGE,
        LogoffNotice { LogoffNotice::Kind::Cancelled, plan->at, 0, {}, plan->shutdown }.encode());
    m_audit.record(QStringLiteral("schedule_cancelled"),
        with(planFields(*plan),
            { { QStringLiteral("reached"), cancelled.reached },
                { QStringLiteral("skipped"), cancelled.skipped },
                { QStringLiteral("cancelled_by"), callerUid } }));
    logger.info(QStringLiteral("Planned logoff {} for {} cancelled by uid {}; {} session(s) told"), plan->id,
        whoText(*plan), callerUid, cancelled.reached);
    // The plan may have been the one that kept logins out, or the one the timer was waiting for.
    updateNologin();
    rearm();
    return cancelled;
}

// Runs on the timer and straight from plan(), so it has to cope with nothing being due. What is
// due, which late windows are over and which graces have ended are all judged by the one time `t`.
void PlannedLogoffs::onTimer()
{
    const QDateTime t = now();
    QString recordError;
    const QList<LogoffSchedule::Due> dues = m_schedule.advance(t, &recordError, heldBefore(t));
    // m_recordFailing holds the outcome of the pass before, so a lasting failure is logged when it
    // begins and when it ends, not at each retry. Meanwhile `dues` is empty, but the ends waiting
    // in m_pendingEnds are still worked off.
    if (!recordError.isEmpty() && !m_recordFailing)
        logger.warn(QStringLiteral("Planned logoff steps held: they cannot be recorded, and a step not "
                                   "recorded could be repeated after a restart; trying again every {} s: {}"),
            kRecordRetryMs / 1000, recordError);
    else if (recordError.isEmpty() && m_recordFailing)
        logger.info(QStringLiteral("Planned logoff steps recorded again"));
    m_recordFailing = !recordError.isEmpty();
    // The second argument says whether the step fell due before this start. For a warning, that is
    // the time of the stage now given, found beyond those given and skipped: with warnings 600,
    // 300 and 60, none given and one skipped, index 0 + 1 is the 300 s stage.
    for (const LogoffSchedule::Due& due : dues)
        carryOut(due,
            m_startedAt.isValid()
                && (due.step == LogoffSchedule::Step::Logoff
                           ? due.plan.at
                           : due.plan.warningTime(due.plan.warningsGiven + due.skipped))
                    < m_startedAt);
    // A late logoff's window is over.
    m_lateLogoffs.erase(std::remove_if(m_lateLogoffs.begin(), m_lateLogoffs.end(),
                            [&](const LateLogoff& late) { return late.until <= t; }),
        m_lateLogoffs.end());
    // The ends whose grace is over; endRemaining may not add to the list.
    const QList<PendingEnd> pending = m_pendingEnds;
    m_pendingEnds.clear();
    for (const PendingEnd& end : pending) {
        if (end.endAt <= t)
            endRemaining(end);
        else
            m_pendingEnds.append(end);
    }
    // Comes after the ends above: called earlier, a grace that has just run out would still count
    // as pending and logins would stay closed until the next wake.
    updateNologin();
    rearm();
}

QDateTime PlannedLogoffs::heldBefore(const QDateTime& t) const
{
    // Until the agents are back, what fell due before the start waits.
    return m_holdUntil.isValid() && t < m_holdUntil ? m_startedAt : QDateTime();
}

void PlannedLogoffs::rearm()
{
    const QDateTime held = heldBefore(now());
    std::optional<QDateTime> next = m_schedule.nextDue(held);
    // nextDue(held) leaves the held plans out, so without this the timer might not wake for them
    // when the hold ends. The earliest step of all lying before `held` shows that there is one.
    // Waking at its own past time instead would give waits of 0 ms until the hold is over.
    if (const std::optional<QDateTime> any = m_schedule.nextDue(); held.isValid() && any && *any < held)
        next = next ? std::min(*next, m_holdUntil) : m_holdUntil;
    for (const PendingEnd& end : std::as_const(m_pendingEnds)) {
        if (!next || end.endAt < *next)
            next = end.endAt;
    }
    for (const LateLogoff& late : std::as_const(m_lateLogoffs)) {
        if (!next || late.until < *next)
            next = late.until;
    }
    if (!next) {
        m_timer.stop();
        return;
    }
    // A step due in 10 minutes is waited for in pieces of 60 s; a wake with nothing due just arms
    // the timer again. While steps cannot be recorded, the one held is already past due and would
    // give a wait of 0, so the floor of 5 s keeps the timer from spinning.
    const qint64 waitMs
        = std::clamp<qint64>(now().msecsTo(*next), m_recordFailing ? kRecordRetryMs : 0, kMaxWaitMs);
    m_timer.start(int(waitMs));
}

void PlannedLogoffs::carryOut(const LogoffSchedule::Due& due, bool atStart)
{
    const LogoffSchedule::Plan& plan = due.plan;
    if (atStart && due.step == LogoffSchedule::Step::Logoff)
        logger.warn(
            QStringLiteral("Planned logoff {} for {} was due at {} while the service was down: carried "
                           "out now, {} warning(s) skipped"),
            plan.id, whoText(plan), plan.at.toLocalTime().toString(Qt::ISODate), due.skipped);
    else if (atStart && due.skipped)
        logger.warn(
            QStringLiteral("Planned logoff {} for {}: {} warning(s) fell due while the service was down "
                           "and are skipped"),
            plan.id, whoText(plan), due.skipped);
    // Not tied to atStart, because warnings can be passed over while the service runs too. If the
    // clock is set forward from 700 s to 200 s before a logoff with warnings 600, 300 and 60, the
    // 300 s one is given and the 600 s one is skipped.
    if (due.skipped)
        m_audit.record(QStringLiteral("schedule_skipped"),
            with(planFields(plan),
                { { QStringLiteral("warnings_skipped"), due.skipped },
                    { QStringLiteral("stage"),
                        due.step == LogoffSchedule::Step::Logoff ? QStringLiteral("logoff")
                                                                 : QStringLiteral("warning") } }));
    if (due.step == LogoffSchedule::Step::Warn)
        warn(due);
    else
        logoff(due);
}

void PlannedLogoffs::warn(const LogoffSchedule::Due& due)
{
    const LogoffSchedule::Plan& plan = due.plan;
    const SessionAccess::Targets targets = targetsOf(plan.callerUid, control::Command::Logoff, plan);
    // Taken from the clock at sending, not from the stage: a 300 s warning that goes out with 240
    // s left says 240.
    const qint64 left = secondsUntil(plan.at);
    const int reached = m_sessions.sendTo(targets.reached, MSG_MESSAGE, warningMessage(plan, left));
    // The stage given: the last one whose time has come.
    const int stage = plan.warningsGiven + due.skipped + 1;
    // The stage is counted from 1: with none given before and one of three skipped, it is 0 + 1 +
    // 1, "warning 2 of 3".
    m_audit.record(QStringLiteral("schedule_warned"),
        with(planFields(plan),
            { { QStringLiteral("stage"), stage }, { QStringLiteral("seconds_left"), left },
                { QStringLiteral("reached"), reached }, { QStringLiteral("skipped"), targets.skipped } }));
    logger.info(QStringLiteral("Planned logoff {}: warning {} of {} ({} s left) reached {} session(s)"),
        plan.id, stage, plan.warnings.size(), left, reached);
}

// A plan's group is resolved anew at each step, so it may fail long after the plan was made. The
// error becomes an empty target list: the step is then audited as reaching nobody, and the other
// steps of the same pass still go out.
SessionAccess::Targets PlannedLogoffs::targetsOf(
    qint64 callerUid, control::Command command, const LogoffSchedule::Plan& plan) const
{
    try {
        return m_access.targets(callerUid, command, plan.user, plan.group);
    } catch (const AgentError& e) {
        logger.warn(QStringLiteral("Planned logoff {}: its group reaches nobody now: {}"), plan.id,
            untrusted(e.message()));
        return {};
    }
}

// Asks only about the caller's rights and the group. The plan's user name is not compared here:
// onLoggedIn() does that for late logoffs and hands the name to warningsInForce() for the rest.
bool PlannedLogoffs::reaches(
    qint64 callerUid, const LogoffSchedule::Plan& plan, ClientId id, const QString& user) const
{
    return m_access.reaches(callerUid, control::Command::Logoff, id)
        && (plan.group.isEmpty() || m_access.isMember(user, plan.group));
}

void PlannedLogoffs::onLoggedIn(ClientId id, const QString& user)
{
    const QDateTime t = now();
    // Entries whose window is over are skipped here as well, since onTimer(), which removes them,
    // may not have run yet. The list is only read, so one late logoff can meet several sessions
    // that log in.
    for (const LateLogoff& late : std::as_const(m_lateLogoffs)) {
        if (late.until <= t || (!late.plan.user.isEmpty() && late.plan.user != user)
            || !reaches(late.plan.callerUid, late.plan, id, user))
            continue;
        const int reached = m_sessions.sendTo({ id }, MSG_LOGOFF, {});
        logger.info(
            QStringLiteral("Planned logoff {}: carried out late, sent to session {}, logged in as {}"),
            late.plan.id, id, untrusted(user));
        m_audit.record(QStringLiteral("schedule_done_late"),
            with(planFields(late.plan),
                { { QStringLiteral("session"), qint64(id) }, { QStringLiteral("login"), user },
                    { QStringLiteral("reached"), reached } }));
        Q_EMIT sessionsLoggedOff(reached);
    }
    const QList<LogoffSchedule::Due> inForce = m_schedule.warningsInForce(user, now());
    for (const LogoffSchedule::Due& due : inForce) {
        // The plan's caller decides: a session it may not reach hears nothing.
        if (!reaches(due.plan.callerUid, due.plan, id, user))
            continue;
        m_sessions.sendTo({ id }, MSG_MESSAGE, warningMessage(due.plan, secondsUntil(due.plan.at)));
        logger.info(
            QStringLiteral("Planned logoff {}: the warning in force sent to session {}, logged in as {}"),
            due.plan.id, id, untrusted(user));
    }
}

void PlannedLogoffs::logoff(const LogoffSchedule::Due& due)
{
    const LogoffSchedule::Plan& plan = due.plan;
    const SessionAccess::Targets targets = targetsOf(plan.callerUid, control::Command::Logoff, plan);
    // loggedOff keeps the logind ids of the sessions this logoff is addressed to, so that
    // endRemaining() can tell which of those it ends were counted already.
    PendingEnd pending { plan, now().addSecs(m_options.graceSeconds), {} };
    for (const ClientId id : targets.reached) {
        if (const QString logindSession = m_registry.logindSessionOf(id); !logindSession.isEmpty())
            pending.loggedOff.insert(logindSession);
    }
    const int reached = m_sessions.sendTo(targets.reached, MSG_LOGOFF, {});
    logger.info(QStringLiteral("Planned logoff {} for {}: sending a logoff to {} session(s)"), plan.id,
        whoText(plan), reached);
    // Late (due while the service was down): the target sessions that log
    // in during the next moment are sent it as well, each audited then.
    const bool late = m_startedAt.isValid() && plan.at < m_startedAt;
    // Each late plan gets a window of its own, counted from now and not from the start.
    if (late)
        m_lateLogoffs.append(LateLogoff { plan, now().addMSecs(m_options.reconnectMs) });
    m_audit.record(QStringLiteral("schedule_done"),
        with(planFields(plan),
            { { QStringLiteral("reached"), reached }, { QStringLiteral("skipped"), targets.skipped },
                { QStringLiteral("late"), late }, { QStringLiteral("backstop"), m_options.backstop } }));
    // Emitted even when no session was reached, so a listener has to expect 0.
    Q_EMIT sessionsLoggedOff(reached);
    // The sessions still there after the grace are ended through logind.
    if (m_options.backstop)
        m_pendingEnds.append(pending);
}

// A group's members are looked up now, not when the logoff was sent, so someone who joined it
// during the grace is included.
void PlannedLogoffs::endRemaining(const PendingEnd& pending)
{
    const QString& group = pending.plan.group;
    const QList<SessionBook::Unattended> ended = group.isEmpty()
        ? m_logind.endSessionsOf(pending.plan.user)
        : m_logind.endSessionsWhere(
            [this, &group](const QString& user) { return m_access.isMember(user, group); });
    int notLoggedOff = 0;
    for (const SessionBook::Unattended& session : ended) {
        logger.warn(QStringLiteral("Planned logoff {}: ending logind session {} of user {}: still there {} s "
                                   "after the logoff"),
            pending.plan.id, session.id, untrusted(session.user), m_options.graceSeconds);
        m_audit.record(QStringLiteral("backstop"),
            QJsonObject { { QStringLiteral("logind_session"), session.id },
                { QStringLiteral("user"), session.user }, { QStringLiteral("uid"), qint64(session.uid) },
                { QStringLiteral("reason"), QStringLiteral("schedule") },
                { QStringLiteral("id"), pending.plan.id } });
        // sessionsLoggedOff already reported the sessions that were sent the logoff. If two
        // sessions are ended here and one is in loggedOff, only 1 more is reported.
        if (!pending.loggedOff.contains(session.id))
            ++notLoggedOff;
    }
    if (notLoggedOff)
        Q_EMIT sessionsLoggedOff(notLoggedOff);
}

// Acts only where the wanted state differs from m_nologinWritten, so it can be called after every
// change. An empty nologinPath turns it off: plans with noNewLogins then warn and log off, but
// logins stay open.
void PlannedLogoffs::updateNologin()
{
    if (m_options.nologinPath.isEmpty())
        return;
    const QDateTime t = now();
    // A plan leaves the schedule when its logoff is sent; from then on its pending end keeps
    // logins closed through the grace. With the backstop off there is no pending end, and logins
    // open again in the same onTimer() pass unless another plan closes them.
    const bool pendingClosed = std::any_of(m_pendingEnds.cbegin(), m_pendingEnds.cend(),
        [](const PendingEnd& end) { return end.plan.noNewLogins; });
    const bool closed = pendingClosed || m_schedule.keepsLoginsOut(t);
    if (closed && !m_nologinWritten) {
        if (QFile::exists(m_options.nologinPath) && !nologinIsOurs()) {
            // An admin closed logins already; theirs stays as it is.
            logger.info(QStringLiteral("{} exists already and is left as it is"), m_options.nologinPath);
            // Set although nothing was written, so that the line above is logged once per closing.
            // The admin's file still survives the reopening, because nologinIsOurs() is asked
            // again before the removal.
            m_nologinWritten = true;
            return;
        }
        // A failed write leaves m_nologinWritten unset, so the next call tries again.
        try {
            writeFileAtomically(m_options.nologinPath,
                QByteArrayLiteral("New logins are closed: a planned logoff is under way. ") + kNologinMark
                    + '\n',
                0644);
            m_nologinWritten = true;
            logger.info(QStringLiteral("New logins closed ({} written)"), m_options.nologinPath);
        } catch (const AgentError& e) {
            logger.warn(QStringLiteral("New logins not closed: {}"), e.message());
        }
    } else if (!closed && m_nologinWritten) {
        m_nologinWritten = false;
        if (nologinIsOurs()) {
            removeNologin();
            logger.info(QStringLiteral("New logins open again ({} removed)"), m_options.nologinPath);
        }
    }
}

// A file that is missing or cannot be opened counts as not ours, and so is not removed.
bool PlannedLogoffs::nologinIsOurs() const
{
    if (m_options.nologinPath.isEmpty())
        return false;
    QFile file(m_options.nologinPath);
    return file.open(QIODevice::ReadOnly) && file.read(4096).contains(kNologinMark);
}

void PlannedLogoffs::removeNologin()
{
    if (!QFile::remove(m_options.nologinPath))
        logger.warn(QStringLiteral("Cannot remove {}: new logins stay closed"), m_options.nologinPath);
}

} // namespace agent::linux_platform

namespace agent::linux_platform {

void PlannedLogoffs::followShutdown(
    const QString& kind, const QDateTime& at, const QString& wall, const QList<qint64>& stages)
{
    // Kept on whole seconds, as every plan.
    QDateTime whole = at.toUTC();
    // Rounded up, so the plan is not set before the shutdown's own time: 12:00:00.250 becomes
    // 12:00:01.
    if (const int ms = whole.time().msec())
        whole = whole.addMSecs(1000 - ms);
    // Called from logind's signal: a schedule that cannot be written is
    // said here, never thrown into the event loop, which would end the service.
    try {
        for (const LogoffSchedule::Plan& kept : m_schedule.plans()) {
            if (kept.shutdown.isEmpty())
                continue;
            if (kept.shutdown == kind && kept.at == whole)
                return; // the same shutdown, read again (a restart): its stages left stand
            const QString id = kept.id; // cancel() removes the plan
            cancel(id, 0);
            // The loop has to end here, as the list it walks has just changed. One match is
            // enough: an earlier shutdown plan is cancelled on this path before a new one is
            // added.
            break;
        }
        // Whole seconds, the fraction cut off; plan() brings the time back onto a full second. At
        // 12:00:00.400 a shutdown at 12:10:00 gives 599 s, which leads to 12:09:59.400 and, on the
        // next whole second, to 12:10:00 again. The comparison with kept.at above relies on this.
        const qint64 in = now().secsTo(whole);
        if (in <= 0)
            return; // systemd is shutting down already
        control::Request request;
        request.command = control::Command::Logoff;
        request.in = in;
        request.warnings = stages;
        request.text = wall;
        const LogoffSchedule::Plan planned = plan(request, 0, nullptr, kind);
        logger.info(QStringLiteral("The machine's {} at {} is planned logoff {}"), untrusted(kind),
            whole.toString(Qt::ISODate), planned.id);
    } catch (const AgentError& e) {
        logger.warn(QStringLiteral("The machine's {} at {} cannot be followed: {}"), untrusted(kind),
            whole.toString(Qt::ISODate), e.message());
    }
}

void PlannedLogoffs::shutdownCancelled()
{
    // The kind is not asked for, since followShutdown() replaces the plan of an earlier shutdown.
    // When none is found, for example because its logoff has already been sent, nothing happens.
    for (const LogoffSchedule::Plan& kept : m_schedule.plans()) {
        if (!kept.shutdown.isEmpty()) {
            const QString id = kept.id;
            logger.info(QStringLiteral("The machine's {} is cancelled: so is planned logoff {}"),
                untrusted(kept.shutdown), id);
            try {
                cancel(id, 0);
            } catch (const AgentError& e) {
                logger.warn(
                    QStringLiteral("Planned logoff {} cannot be cancelled and stands: {}"), id, e.message());
            }
            return;
        }
    }
}

} // namespace agent::linux_platform
