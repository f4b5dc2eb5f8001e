/*
 * Replaces a file by writing a new one beside it and renaming that over the path. The temporary
 * sits in the same folder because rename works only within one filesystem. Until the rename the
 * old file is untouched, and a failure after the temporary is created removes it before the error
 * is thrown.
 */
#include "AtomicFile.h"

#include "utils/Errors.h"

#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace agent {

namespace {

    void writeAll(int fd, const QByteArray& bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            // write may take fewer bytes than asked, so done advances by what it took; a result of
            // 0 is reported as a full disk instead of looping forever.
            if (n <= 0)
                throw AgentError(errnoText(n < 0 ? errno : ENOSPC));
            done += n;
        }
    }

} // namespace

QString atomicTempPrefix(const QString& path)
{
    const QFileInfo info(path);
    return info.absolutePath() + QStringLiteral("/.") + info.fileName() + QLatin1Char('.');
}

void writeFileAtomically(const QString& path, const QByteArray& content, mode_t mode)
{
    const auto fail = [&](const char* step, const QString& why) {
        return AgentError(QStringLiteral("cannot write %1: %2: %3").arg(path, QLatin1String(step), why));
    };
    // Shared by all threads, so two writes in one process take different names; a leftover with
    // the same pid and number gives EEXIST, and the next number is tried.
    static std::atomic<int> counter { 0 };
    const QByteArray prefix = QFile::encodeName(atomicTempPrefix(path));
    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = prefix + QByteArray::number(qint64(::getpid())) + '.' + QByteArray::number(++counter);
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            throw fail("create", errnoText(errno));
    }
    if (fd < 0)
        throw fail("create", errnoText(EEXIST));
    try {
        // The mode asked for, whatever the umask took away.
        if (::fchmod(fd, mode) != 0)
            throw AgentError(errnoText(errno));
        writeAll(fd, content);
        // Flushed before the rename, or a crash could leave the final name on incomplete data.
        if (::fsync(fd) != 0)
            throw AgentError(errnoText(errno));
    } catch (const AgentError& e) {
        ::close(fd);
        ::unlink(temp.constData());
        throw fail("write", e.message());
    }
    ::close(fd);
    if (::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        ::unlink(temp.constData());
        throw fail("rename", errnoText(error));
    }
    const int dirFd = ::open(
        QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place, so a folder that cannot be opened raises no error.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

} // namespace agent
