#pragma once

#include "utils/StateFile.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace agent::linux_platform {

// The planned logoffs (velmora-agentctl logoff --at/--in): for each, the
// time, whom it concerns, the warnings before it and how many were given.
// Plain rules on the times they are handed; the service's timer asks
// advance() for what is due and sends it. Kept in one file (written whole and
// renamed over the old one), so a restart or a crash loses no plan and gives
// no warning twice; a plan whose time passed while the service was down is
// carried out at the next advance(), its remaining warnings skipped. A step
// is recorded before it is handed out: one that cannot be recorded is held
// (and handed out once it can be), so that a restart never repeats a step
// that went out.
class LogoffSchedule
{
public:
    struct Plan
    {
        QString id;
        QDateTime at; // UTC
        QString user; // empty: everyone (or the group's members)
        QString group; // the members of this group, resolved at each step; empty: user's
        // The machine's scheduled shutdown this plan follows (logind's kind:
        // "reboot", "poweroff", ...); empty for an admin's plan.
        QString shutdown;
        QList<qint64> warnings; // seconds before `at`, longest first
        QString message; // the admin's words, added to each warning
        bool noNewLogins = false;
        qint64 callerUid = -1;
        QString caller;
        int warningsGiven = 0; // of `warnings`, from the first

        QDateTime warningTime(int stage) const { return at.addSecs(-warnings.at(stage)); }
        // When new logins are kept out (with noNewLogins): from the first warning.
        QDateTime closesLogins() const { return warnings.isEmpty() ? at : warningTime(0); }
    };

    enum class Step { Warn, Logoff };
    struct Due
    {
        Step step = Step::Warn;
        Plan plan; // as it was before this step
        qint64 secondsLeft = 0; // until the logoff; 0 for the logoff itself
        int skipped = 0; // warnings passed over: their time had gone by as well
    };

    // path: the file the plans are kept in; empty keeps them in memory.
    explicit LogoffSchedule(const QString& path = {});

    // The time of a plan asked for `seconds` from now (logoff --in): on a
    // whole second, as the file, the listing and the audit keep it, so what
    // they show is when it happens (never before it is due). UTC.
    static QDateTime inSeconds(const QDateTime& now, qint64 seconds);
    // The next time the clock reads hour:minute (logoff --at), today or
    // tomorrow (local time). UTC.
    static QDateTime nextClockTime(const QDateTime& now, int hour, int minute);
    // The warning stages (seconds before `at`) a plan made now keeps of those
    // asked for: a stage whose time has gone by is dropped (into *dropped,
    // longest first), one due now is kept and given at once; when every stage
    // asked for is dropped, one warning goes out now. warnOnceAnyPast: one
    // goes out now as soon as any stage is dropped (the machine's shutdown).
    static QList<qint64> stagesFrom(const QList<qint64>& asked, const QDateTime& now, const QDateTime& at,
        QList<qint64>* dropped, bool warnOnceAnyPast = false);

    // Reads the file, after removing the temporaries of writes cut short. A
    // missing file is an empty schedule. A file that cannot be parsed is kept
    // aside (StateFile::setAsideUnreadable) with the whole plans read from
    // it kept here, and ids go on after every id it names. Throws AgentError
    // when the file or its folder cannot be opened (the schedule stays empty).
    void load();
    // Why the file read at load() was kept aside; empty when it was read whole.
    QString unreadableNote() const { return m_file ? m_file->unreadableNote() : QString(); }

    // Adds a plan (its id and warningsGiven are set here) and keeps it; the
    // id. Throws AgentError when it cannot be kept (nothing changes then).
    QString add(Plan plan);
    // Removes a plan; the plan as it was, or nothing for an unknown id.
    std::optional<Plan> cancel(const QString& id);

    // What is due by now, each step once, oldest first. For each plan: the
    // logoff when its time has come (warnings not given are skipped), else
    // the latest warning whose time has come (earlier ones not given are
    // skipped). A plan whose logoff is returned is gone from the schedule.
    // Each step is recorded first; when that fails (the error in
    // *recordError) nothing is returned, nothing changes, and the same steps
    // come again at the next call. A plan whose next step fell due before
    // heldBefore (when valid) is left as it is.
    QList<Due> advance(
        const QDateTime& now, QString* recordError = nullptr, const QDateTime& heldBefore = {});

    // When advance() next has something to do, plans held as advance() holds
    // them left out.
    std::optional<QDateTime> nextDue(const QDateTime& heldBefore = {}) const;
    // Some plan with noNewLogins has reached its first warning.
    bool keepsLoginsOut(const QDateTime& now) const;
    // The last warning given of each plan that concerns user, for a session
    // that starts in the middle of a window.
    QList<Due> warningsInForce(const QString& user, const QDateTime& now) const;

    const QList<Plan>& plans() const { return m_plans; }

private:
    void save(const QList<Plan>& plans, qint64 lastId) const;

    std::unique_ptr<StateFile> m_file; // none: plans in memory only
    QList<Plan> m_plans;
    qint64 m_lastId = 0;
};

} // namespace agent::linux_platform
