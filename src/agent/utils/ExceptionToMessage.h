#pragma once

#include <QString>
#include <exception>

namespace agent {

// Describes an error as "<type>: <message>", the type without namespaces,
// e.g. "PickleError: opcode GLOBAL at offset 2 would import code".
QString exceptionToMessage(const std::exception& e);
QString exceptionToMessage(std::exception_ptr e);

} // namespace agent
