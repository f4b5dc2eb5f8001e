#pragma once

// Sessions played by peer_tool.py that have logged in to the real service,
// for the tests that need users at the service before they act: one user, or
// the pair that the access rule tells apart (root, whom a CONTROL_GROUP
// member never reaches, and nobody, whom it does).
#include "Daemon.h"
#include "SessionClient.h"
#include "TestConfig.h"

#include <memory>

namespace service_test {

// Waits for the session's HELLO, logs it in as user and waits for the
// service to take the login.
inline bool logIn(const Daemon& daemon, SessionClient& session, const QString& user)
{
    if (!session.waitReady())
        return false;
    session.command(QStringLiteral("login ") + user);
    return daemon.waitForLog(QStringLiteral("Login of user ") + user);
}

// A session (its events in the config's folder as name.events) that has
// logged in as user and whose login the service has taken (the user's first
// login: a later one may be found by the earlier line); null when it could
// not connect or the service did not take it in time.
inline std::unique_ptr<SessionClient> loggedIn(const Daemon& daemon, const TestConfig& config,
    const QString& user, const QString& name, bool asNobody = false)
{
    SessionClient::Options options;
    options.asNobody = asNobody;
    auto session = std::make_unique<SessionClient>(
        daemon.ipcSocket(), config.dir() + QLatin1Char('/') + name + QStringLiteral(".events"), options);
    return logIn(daemon, *session, user) ? std::move(session) : nullptr;
}

// Root's session and nobody's (run as nobody through setpriv, so the test
// must run as root and the config be open to other users), both logged in.
struct RootAndNobody
{
    RootAndNobody(const Daemon& daemon, const TestConfig& config)
        : root(loggedIn(daemon, config, QStringLiteral("root"), QStringLiteral("root")))
        , nobody(loggedIn(daemon, config, QStringLiteral("nobody"), QStringLiteral("nobody"), true))
    { }
    bool ready() const { return root && nobody; }

    std::unique_ptr<SessionClient> root;
    std::unique_ptr<SessionClient> nobody;
};

} // namespace service_test
