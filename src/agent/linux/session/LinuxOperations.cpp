#include "linux/session/LinuxOperations.h"

#include "utils/Errors.h"

#include <pwd.h>
#include <unistd.h>

namespace agent {

Operations& platformOperations()
{
    static LinuxOperations ops;
    return ops;
}

QString LinuxOperations::getCurrentUser()
{
    const passwd* pw = ::getpwuid(::getuid());
    if (!pw)
        throw OperationError(QStringLiteral("no account for uid %1").arg(::getuid()));
    return QString::fromLocal8Bit(pw->pw_name);
}

double LinuxOperations::getIdleDuration()
{
    throw OperationError(QStringLiteral("idle time not implemented yet"));
}

void LinuxOperations::initIdleDuration(int)
{
}

void LinuxOperations::loggoff()
{
    throw OperationError(QStringLiteral("logoff not implemented yet"));
}

} // namespace agent
