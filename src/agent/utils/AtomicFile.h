#pragma once

#include <QByteArray>
#include <QString>
#include <sys/types.h>

namespace agent {

// Replaces the file at path with content so that a reader, a crash or a
// power cut sees the old file or the new one, never a part: a new file
// ".<name>.<pid>.<n>" beside it, made by us alone (O_EXCL, no link followed),
// written and flushed to disk, then renamed over the old one, and the folder
// flushed so the rename itself is kept. The folder must be this user's and
// writable by it alone (see StateFile, which does the work; a file written
// again and again keeps a StateFile). Throws AgentError naming the step
// ("folder", "create", "write", "rename") and the reason; nothing is left
// behind then.
void writeFileAtomically(const QString& path, const QByteArray& content, mode_t mode = 0644);

// The prefix of the temporary files of path, for removing what a crash left.
QString atomicTempPrefix(const QString& path);

} // namespace agent
