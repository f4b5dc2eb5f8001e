#pragma once

#include <QString>
#include <stdexcept>

namespace agent {

// Base of the library's errors: a message in UTF-8, made from a QString.
class AgentError : public std::runtime_error
{
public:
    explicit AgentError(const QString& message)
        : std::runtime_error(message.toStdString())
    { }
    explicit AgentError(const std::string& message)
        : std::runtime_error(message)
    { }
    QString message() const { return QString::fromStdString(what()); }
};

// The service link could not be opened or has failed.
class IpcError : public AgentError
{
public:
    using AgentError::AgentError;
};

// A session operation of the platform failed (idle time, logoff, user lookup).
class OperationError : public AgentError
{
public:
    using AgentError::AgentError;
};

// strerror of an errno value, as a QString.
QString errnoText(int error);

} // namespace agent
