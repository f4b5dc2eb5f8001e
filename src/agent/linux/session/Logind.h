#pragma once

#include "linux/session/IdleSource.h"

#include <QDBusConnection>
#include <QString>
#include <optional>

namespace agent {

// The caller's session as logind knows it, on the system bus.
class Logind
{
public:
    explicit Logind(const QDBusConnection& bus = QDBusConnection::systemBus());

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
    QDBusConnection m_bus;
};

// Last resort: logind's IdleHint of the caller's session. Coarse (the
// desktop sets it, typically when its own idle delay has passed).
class LogindIdleSource : public IdleSource
{
public:
    explicit LogindIdleSource(const QDBusConnection& bus = QDBusConnection::systemBus())
        : m_logind(bus)
    { }
    QString name() const override { return QStringLiteral("logind idle hint"); }
    std::optional<double> idleSeconds() override;

private:
    Logind m_logind;
    QString m_sessionPath;
};

} // namespace agent
