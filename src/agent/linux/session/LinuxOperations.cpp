#include "linux/session/LinuxOperations.h"

#include "linux/session/DBusIdleSource.h"
#include "linux/session/Logind.h"
#include "linux/session/WaylandIdleSource.h"
#include "log/Logger.h"
#include "utils/Accounts.h"
#include "utils/Errors.h"

#include <QStringList>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace agent {

Operations& platformOperations()
{
    static LinuxOperations ops;
    return ops;
}

LinuxOperations::LinuxOperations()
{
    // The Wayland compositor first: it sees all input of its session, also
    // that of X clients. An Xwayland with the screen-saver extension sees
    // only the latter, and one before 23.1 cannot be told from another X
    // server. (Debian 12's Xwayland has no screen-saver extension: there the
    // X11 source declines whatever the order.)
    m_idleSources.emplace_back(new WaylandIdleSource());
    m_idleSources.emplace_back(new X11IdleSource(m_screenSaver));
    m_idleSources.emplace_back(DBusIdleSource::gnomeIdleMonitor());
    m_idleSources.emplace_back(DBusIdleSource::freedesktopScreenSaver());
    m_idleSources.emplace_back(new LogindIdleSource());
}

LinuxOperations::LinuxOperations(IdleSources sources)
    : m_idleSources(std::move(sources))
{ }

LinuxOperations::~LinuxOperations() = default;

QString LinuxOperations::getCurrentUser()
{
    // The real uid's account: $USER and friends can say anything.
    const uid_t uid = ::getuid();
    std::optional<accounts::User> user;
    try {
        user = accounts::userById(uid);
    } catch (const accounts::AccountError& e) {
        throw OperationError(e.message());
    }
    if (!user)
        throw OperationError(QStringLiteral("no account for uid %1").arg(uid));
    return user->name;
}

double LinuxOperations::getIdleDuration()
{
    for (const auto& source : m_idleSources) {
        const auto idle = source->idleSeconds();
        if (!idle)
            continue;
        if (source->name() != m_idleSource) {
            m_idleSource = source->name();
            logger.info(QStringLiteral("Idle time is read from the {}"), m_idleSource);
        }
        m_idleFailureLogged = false;
        return *idle;
    }
    // Reporting "not idle" here would silently disable the idle limit.
    m_idleSource.clear();
    if (!m_idleFailureLogged) {
        m_idleFailureLogged = true;
        QStringList names;
        for (const auto& source : m_idleSources)
            names << source->name();
        logger.warn(QStringLiteral("No source of idle time answers ({}): the idle limit cannot be enforced"),
            names.join(QLatin1String(", ")));
    }
    throw OperationError(QStringLiteral("no source of idle time answers"));
}

void LinuxOperations::initIdleDuration(int seconds)
{
    for (const auto& source : m_idleSources)
        source->watch();
    // Called with 57600 at every start, beyond what the X protocol carries:
    // X11ScreenSaver clamps, and X errors are trapped. A refusal or a session
    // without X changes nothing and is no error: the agent must still start.
    if (!m_screenSaver.available()) {
        logger.debug(QStringLiteral("No X display: screen-saver timeout {} not set"), seconds);
        return;
    }
    if (!m_screenSaver.setTimeout(seconds))
        logger.warn(QStringLiteral("The X server refused the screen-saver timeout {}"),
            X11ScreenSaver::effectiveTimeout(seconds));
}

void LinuxOperations::loggoff()
{
    Logind logind;
    logind.terminate(logind.ownSessionPath());
}

} // namespace agent
