#pragma once

// The stage of the service's tests with logind: the fake logind on the test
// desktop's private system bus with no sessions but the test's own, the real
// service on the test's configuration, and a governed user's graphical
// session that holds the test's processes, so that the service finds every
// peer and tray agent the test starts in it by pid.
//
//     LogindStage stage(config);
//     QVERIFY(stage.up(2, { QStringLiteral("--check-interval-ms=1000") }));
//     auto& [logind, daemon, clock] = stage;
#include "Daemon.h"
#include "FakeLogindProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace service_test {

struct LogindStage
{
    // The own session: alice (not root, so governed), logind session 7.
    static constexpr uint kUid = 4242;
    static QString user() { return QStringLiteral("alice"); }
    static QString sessionId() { return QStringLiteral("7"); }

    explicit LogindStage(const TestConfig& config, const QStringList& logindOptions = {})
        : logind(QStringList { QStringLiteral("--no-default-sessions") } + logindOptions)
        , daemon(config)
    { }

    // logind up, then the clock started and the own session added as
    // started startedSecondsAgo, then the service started with
    // daemonArguments. The clock starts once logind answers, so that a test
    // timing an end from the session's start does not count logind's own
    // start. False, with a warning, at the first step that failed.
    bool up(uint startedSecondsAgo, const QStringList& daemonArguments = {})
    {
        if (!logind.ready()) {
            qWarning("the fake logind did not start");
            return false;
        }
        clock.start();
        if (!addOwnSession(startedSecondsAgo)) {
            qWarning("the fake logind did not take the own session");
            return false;
        }
        if (!daemon.start(daemonArguments)) {
            qWarning("the service did not start: %s", qPrintable(daemon.log()));
            return false;
        }
        return true;
    }

    // The own session alone, for a test that adds others before the service starts.
    bool addOwnSession(uint startedSecondsAgo)
    {
        return logind.addSession(sessionId(), kUid, user(), QStringLiteral("user"), QStringLiteral("x11"),
                   startedSecondsAgo)
            && logind.bindPid(QCoreApplication::applicationPid(), sessionId());
    }

    FakeLogindProcess logind;
    Daemon daemon;
    // Started just before the own session is added.
    QElapsedTimer clock;
};

} // namespace service_test
