#include "AtomicFile.h"

#include "utils/StateFile.h"

#include <QFileInfo>

namespace agent {

QString atomicTempPrefix(const QString& path)
{
    const QFileInfo info(path);
    return info.absolutePath() + QStringLiteral("/.") + info.fileName() + QLatin1Char('.');
}

void writeFileAtomically(const QString& path, const QByteArray& content, mode_t mode)
{
    StateFile::Options options;
    options.createFolder = false;
    StateFile(path, options).write(content, mode);
}

} // namespace agent
