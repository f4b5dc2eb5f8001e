#pragma once

#include <QString>

// The keys of the pickled mappings on both links, written once for the
// service, the tray agent and the admin's tool. The codec knows none of them.
namespace agent::keys {

// The session link.
inline const QString Level = QStringLiteral("level");
inline const QString Message = QStringLiteral("message");
inline const QString Idle = QStringLiteral("idle");
inline const QString MaxSession = QStringLiteral("maxSession");
// The lock step: seconds idle before the lock, seconds a session may stay locked.
inline const QString Lock = QStringLiteral("lock");
inline const QString MaxLocked = QStringLiteral("maxLocked");
// Offered time: seconds per request, requests left, why a request was refused.
inline const QString Extend = QStringLiteral("extend");
inline const QString ExtendsLeft = QStringLiteral("extendsLeft");
inline const QString Refused = QStringLiteral("refused");
// Why, as a word an agent can say in its user's language (see Refusal below).
inline const QString Refusal = QStringLiteral("refusal");
// The service's own notices (a planned logoff's warning or cancellation):
// their kind; "at", "seconds" and "text" below carry the rest.
inline const QString Notice = QStringLiteral("notice");
// A planned logoff that comes with the machine's scheduled shutdown: its
// kind as logind names it ("reboot", "poweroff"); on the control link the
// schedule's plan of it.
inline const QString Shutdown = QStringLiteral("shutdown");
// The user's state as the agent reads it (REQ_STATE): "state" and, while
// idle or locked, "idle" (seconds without input at the reading). The service
// says it reads such reports with "states" true in MSG_INFORMATION.
inline const QString State = QStringLiteral("state");
inline const QString States = QStringLiteral("states");
// An idle inhibitor the agent sees holding (REQ_STATE): "source", "who", "why".
inline const QString Hold = QStringLiteral("hold");
inline const QString Source = QStringLiteral("source");
inline const QString Who = QStringLiteral("who");
inline const QString Why = QStringLiteral("why");

// The control link.
inline const QString Command = QStringLiteral("command");
inline const QString User = QStringLiteral("user");
inline const QString Text = QStringLiteral("text");
inline const QString Clear = QStringLiteral("clear");
inline const QString Reached = QStringLiteral("reached");
inline const QString Skipped = QStringLiteral("skipped");
inline const QString Sessions = QStringLiteral("sessions");
inline const QString Id = QStringLiteral("id");
inline const QString Uid = QStringLiteral("uid");
inline const QString Seconds = QStringLiteral("seconds");
inline const QString LogindSession = QStringLiteral("logind_session");
inline const QString Agent = QStringLiteral("agent");
// A session's state, its soonest forced end and where it is (sessions).
inline const QString IdleSeconds = QStringLiteral("idle_seconds");
inline const QString LockedSince = QStringLiteral("locked_since");
inline const QString EndsAt = QStringLiteral("ends_at");
inline const QString EndsIn = QStringLiteral("ends_in");
inline const QString EndReason = QStringLiteral("end_reason");
inline const QString ExtensionsUsed = QStringLiteral("extensions_used");
inline const QString ExtensionsLeft = QStringLiteral("extensions_left");
inline const QString RemoteHost = QStringLiteral("remote_host");
inline const QString Seat = QStringLiteral("seat");
inline const QString Display = QStringLiteral("display");
// The sessions request's filters.
inline const QString Group = QStringLiteral("group");
inline const QString EndingWithin = QStringLiteral("ending_within");
inline const QString IdleSource = QStringLiteral("idleSource");
inline const QString IdleOrigin = QStringLiteral("idleOrigin");
inline const QString MaxSessionSource = QStringLiteral("maxSessionSource");
inline const QString MaxSessionOrigin = QStringLiteral("maxSessionOrigin");
inline const QString LockSource = QStringLiteral("lockSource");
inline const QString LockOrigin = QStringLiteral("lockOrigin");
inline const QString MaxLockedSource = QStringLiteral("maxLockedSource");
inline const QString MaxLockedOrigin = QStringLiteral("maxLockedOrigin");
// Planned logoffs.
inline const QString At = QStringLiteral("at");
inline const QString In = QStringLiteral("in");
inline const QString Warnings = QStringLiteral("warnings");
inline const QString NoNewLogins = QStringLiteral("no_new_logins");
inline const QString Cancel = QStringLiteral("cancel");
inline const QString Action = QStringLiteral("action");
inline const QString Plans = QStringLiteral("plans");
inline const QString CallerUid = QStringLiteral("caller_uid");
inline const QString Dropped = QStringLiteral("dropped");
// A state file the service could not read and kept aside (policy, schedule).
inline const QString Unreadable = QStringLiteral("unreadable");

// Messages that must be read: on the session link a message's id and whether
// it asks for a confirmation; on the control link the wait and keep times and
// the history's fields.
inline const QString Ack = QStringLiteral("ack");
inline const QString Wait = QStringLiteral("wait");
inline const QString Keep = QStringLiteral("keep");
inline const QString Messages = QStringLiteral("messages");
inline const QString Time = QStringLiteral("time");
inline const QString Caller = QStringLiteral("caller");
inline const QString KeepUntil = QStringLiteral("keep_until");
inline const QString Deliveries = QStringLiteral("deliveries");
inline const QString Connection = QStringLiteral("connection");
inline const QString Delivered = QStringLiteral("delivered");
inline const QString Confirmed = QStringLiteral("confirmed");
inline const QString Missing = QStringLiteral("missing");
inline const QString DeliveriesOmitted = QStringLiteral("deliveries_omitted");
inline const QString Unanswered = QStringLiteral("unanswered");

// The audit request and its reply.
inline const QString Since = QStringLiteral("since");
inline const QString Records = QStringLiteral("records");
inline const QString Omitted = QStringLiteral("omitted");

} // namespace agent::keys

// The values of "refusal" on the session link.
namespace agent::refusals {
inline const QString NotAllowed = QStringLiteral("not_allowed");
inline const QString NoMaximum = QStringLiteral("no_maximum");
inline const QString NoneLeft = QStringLiteral("none_left");
inline const QString UnknownSession = QStringLiteral("unknown_session");
inline const QString NotKept = QStringLiteral("not_kept");
} // namespace agent::refusals
