#pragma once

#include <QByteArray>
#include <QList>
#include <functional>

namespace agent {

// Runs command (program path first, no PATH search) in workDir with the given
// environment, standard input from /dev/null and its output collected through
// a pipe. Logs the start, the output (debug level, line by line, capped) and
// the exit status. Calls onExit as soon as the process itself has ended and is
// reaped, then keeps draining the pipe until every program the script left
// behind has closed it, so those do not die writing into a closed pipe, but
// for 5 seconds at most: a program that holds it longer loses its reader.
// Blocking; meant for a thread of its own.
void runScript(const QList<QByteArray>& command, const QList<QByteArray>& environment,
    const QByteArray& workDir, const std::function<void()>& onExit);

} // namespace agent
