#include "records/AuditFile.h"

#include "log/Logger.h"
#include "utils/Errors.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace agent::linux_platform {

namespace {

    // Generations past keep are still read (keep was lowered, or an older
    // version kept more), up to this many.
    constexpr int kMostGenerations = 99;

    std::shared_ptr<int> owned(int fd)
    {
        return std::shared_ptr<int>(new int(fd), [](int* p) {
            ::close(*p);
            delete p;
        });
    }

} // namespace

AuditFile::AuditFile(const QString& path, qint64 maxBytes, int keep)
    : m_path(path)
    , m_folder(QFileInfo(path).absolutePath())
    , m_name(QFileInfo(path).fileName())
    , m_maxBytes(maxBytes)
    , m_keep(std::max(2, keep))
{ }

QString AuditFile::nameOf(int generation) const
{
    return generation == 0 ? m_name : m_name + QLatin1Char('.') + QString::number(generation);
}

int AuditFile::openFolder() const
{
    // The state folder as the file's home: made (0700) when it is missing, as
    // on a host where the service runs outside its unit; refused when anyone
    // but the service's user could write it, since they could swap the file.
    // Opened once and used by name below it, so a folder swapped for a link
    // meanwhile is not followed.
    const QByteArray dir = QFile::encodeName(m_folder);
    int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && ::mkdir(dir.constData(), 0700) == 0)
        fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

void AuditFile::rotate(int folder) const
{
    for (int generation = m_keep - 2; generation >= 0; --generation) {
        const QByteArray from = QFile::encodeName(nameOf(generation));
        const QByteArray to = QFile::encodeName(nameOf(generation + 1));
        ::renameat(folder, from.constData(), folder, to.constData());
    }
}

namespace {

    // Writes all of text; false with errno set, 0 for a write that took
    // nothing and gave no reason.
    bool writeAll(int fd, const QByteArray& text, qint64* written)
    {
        *written = 0;
        while (*written < text.size()) {
            const ssize_t n = ::write(fd, text.constData() + *written, size_t(text.size() - *written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n == 0)
                    errno = 0;
                return false;
            }
            *written += n;
        }
        return true;
    }

    // Whether the file's last byte ends a line (an empty file does).
    bool endsWithNewline(int fd, qint64 size)
    {
        char last = '\n';
        return size == 0 || ::pread(fd, &last, 1, size - 1) != 1 || last == '\n';
    }

} // namespace

bool AuditFile::append(const QByteArray& text)
{
    QString failure;
    qint64 written = 0;
    QByteArray out = text;
    const int folder = openFolder();
    int fd = -1;
    struct stat st = {};
    if (folder >= 0) {
        const QByteArray name = QFile::encodeName(m_name);
        if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
            && st.st_size >= m_maxBytes) {
            const std::lock_guard<std::mutex> lock(m_rotation);
            rotate(folder);
        }
        // Not through a link, and readable by root only: records name users
        // and what was sent to them. Read too, for the last byte.
        fd = ::openat(folder, name.constData(),
            O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        ::close(folder);
    }
    if (fd < 0) {
        failure = errnoText(errno);
    } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A FIFO or a device put in its place would block or swallow the trail.
        failure = errnoText(EPERM);
    } else {
        // A record torn by a full disk ends here, and the next one starts
        // its own line: one write, so a reader never sees them glued.
        if (!endsWithNewline(fd, st.st_size))
            out.prepend('\n');
        // One write per record: with O_APPEND a record is never split by
        // another writer, and a reader sees half a line only when the disk
        // is full.
        if (!writeAll(fd, out, &written))
            failure = errno ? errnoText(errno) : QStringLiteral("nothing more could be written");
        if (!failure.isEmpty() && written > 0)
            failure = QStringLiteral("short write, %1 of %2 bytes (%3)")
                          .arg(written)
                          .arg(out.size())
                          .arg(failure);
    }
    if (fd >= 0)
        ::close(fd);
    const bool ok = failure.isEmpty();
    if (ok != m_failing)
        return ok;
    m_failing = !ok;
    if (m_failing)
        logger.warn(QStringLiteral("Cannot write the audit file {}: {}"), m_path, failure);
    else
        logger.info(QStringLiteral("The audit file {} is written again"), m_path);
    return ok;
}

QList<AuditFile::Part> AuditFile::snapshot() const
{
    QList<Part> parts;
    const std::lock_guard<std::mutex> lock(m_rotation);
    const QByteArray dir = QFile::encodeName(m_folder);
    const int folder = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return parts;
    for (int generation = kMostGenerations; generation >= 0; --generation) {
        const QByteArray name = QFile::encodeName(nameOf(generation));
        // Only the files themselves: a FIFO would hold the reader up.
        const int fd = ::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st = {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            continue;
        }
        parts.append(Part { owned(fd), qint64(st.st_size) });
    }
    ::close(folder);
    return parts;
}

} // namespace agent::linux_platform
