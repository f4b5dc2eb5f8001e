#pragma once

#include "ipc/control/ControlProtocol.h"
#include "ipc/control/SessionsReport.h"

#include <QString>
#include <QStringList>
#include <limits>

// What the admin asked velmora-agentctl for.
struct CtlCommandLine
{
    // The reply to a message sent with --wait comes after the wait: the tool
    // waits that long and this margin for the service to answer.
    static constexpr int kReplyMarginMs = 10000;
    // The longest --wait: the tool's timeout, wait and margin in
    // milliseconds, must fit an int (about 24 days).
    static constexpr qint64 kMaxWaitSeconds = (std::numeric_limits<int>::max() - kReplyMarginMs) / 1000;

    // Request: ask the service with the command's request (control::requestKindOf).
    enum class Action { Help, Version, Request, ShowPolicy, UsageError };

    Action action = Action::UsageError;
    agent::control::Request request;
    QString scriptFile; // script: the file to read, "-" for standard input
    QString error; // UsageError: what is wrong
    bool json = false; // --json (anywhere before "--"): print one JSON document per answer
    QString since; // audit --since: ISO 8601 UTC with milliseconds; empty for all records
    agent::control::SessionsQuery sessions; // sessions: the filters

    // arguments without the program name.
    static CtlCommandLine parse(const QStringList& arguments);
    static QString helpText();
    // Whether --json stands among the options, before "--" (usage errors are
    // answered in JSON too).
    static bool wantsJson(const QStringList& arguments);
};
