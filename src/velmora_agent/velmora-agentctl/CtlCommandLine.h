#pragma once

#include "ipc/ControlProtocol.h"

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

    enum class Action { Help, Sessions, Send, ShowPolicy, UsageError, Messages, Audit };

    Action action = Action::UsageError;
    agent::control::Request request;
    QString scriptFile; // script: the file to read, "-" for standard input
    QString error; // UsageError: what is wrong
    bool json = false; // --json before the command: print one JSON document
    QString since; // audit --since: ISO 8601 UTC with milliseconds; empty for all records

    // arguments without the program name.
    static CtlCommandLine parse(const QStringList& arguments);
    static QString helpText();
};
