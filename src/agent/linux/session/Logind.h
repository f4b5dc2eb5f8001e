#pragma once

#include "linux/session/IdleSource.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <optional>

namespace agent {

// The caller's session as logind knows it, on the system bus.
class Logind
{
public:
    // timeoutMs bounds each call: the idle query runs on the GUI thread.
    explicit Logind(const QDBusConnection& bus = QDBusConnection::systemBus(), int timeoutMs = 10000);

    // Object path of this process's own session. logind finds it from our pid
    // when we run inside the session's scope; a systemd user service runs
    // outside it, so then the user's display session is taken (the User's
    // Display property, else the one session of our uid that has a seat).
    // Throws OperationError when logind cannot be asked or knows no session.
    QString ownSessionPath();
    // Session.Terminate() of that session. Throws OperationError.
    void terminate(const QString& sessionPath);
    // The session's idle hint: 0 while not idle, else the seconds since it
    // went idle. Nothing when logind cannot be asked.
    std::optional<double> idleSeconds(const QString& sessionPath);

private:
    // One blocking call; an error reply comes back as the message itself.
    QDBusMessage call(
        const QString& path, const QString& interface, const QString& method, const QVariantList& args = {});

    QDBusConnection m_bus;
    int m_timeoutMs;
};

// Last resort: logind's IdleHint of the caller's session. Coarse (the
// desktop sets it, typically when its own idle delay has passed).
class LogindIdleSource : public IdleSource
{
public:
    QString name() const override { return QStringLiteral("logind idle hint"); }
    std::optional<double> idleSeconds() override;

private:
    // No connection is kept: the platform's operations live in a static that
    // outlasts the application object.
    QString m_sessionPath;
};

} // namespace agent
