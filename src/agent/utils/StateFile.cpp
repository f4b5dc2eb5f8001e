#include "StateFile.h"

#include "log/Logger.h"
#include "utils/Clock.h"
#include "utils/Errors.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonParseError>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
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
            // A short write with errno unset is a full disk.
            if (n <= 0)
                throw AgentError(errnoText(n < 0 ? errno : ENOSPC));
            done += n;
        }
    }

    // ".<name>.<digits>.<digits>": what write() makes and nothing else.
    bool isTemporaryOf(const QByteArray& entry, const QByteArray& prefix)
    {
        if (!entry.startsWith(prefix))
            return false;
        const QList<QByteArray> parts = entry.mid(prefix.size()).split('.');
        if (parts.size() != 2)
            return false;
        for (const QByteArray& part : parts) {
            if (part.isEmpty()
                || !std::all_of(part.cbegin(), part.cend(), [](char c) { return c >= '0' && c <= '9'; }))
                return false;
        }
        return true;
    }

    // Temporaries count on from one number for the whole process, so that two
    // files of one path (or a file and writeFileAtomically) never take the
    // same name.
    std::atomic<int> g_temporaries { 0 };

} // namespace

StateFile::StateFile(const QString& path)
    : StateFile(path, Options())
{ }

StateFile::StateFile(const QString& path, const Options& options)
    : m_path(QFileInfo(path).absoluteFilePath())
    , m_options(options)
    , m_name(QFile::encodeName(QFileInfo(path).fileName()))
{ }

StateFile::~StateFile()
{
    if (m_dirFd >= 0)
        ::close(m_dirFd);
}

int StateFile::folder()
{
    const QString dir = QFileInfo(m_path).absolutePath();
    const auto fail = [&](const QString& why) {
        return AgentError(QStringLiteral("cannot use the folder %1 of %2: %3").arg(dir, m_path, why));
    };
    if (m_dirFd < 0) {
        const QByteArray native = QFile::encodeName(dir);
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::open(native.constData(), kFlags);
        if (fd < 0 && errno == ENOENT && m_options.createFolder) {
            if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
                throw fail(errnoText(errno));
            fd = ::open(native.constData(), kFlags);
        }
        if (fd < 0)
            throw fail(errno == ELOOP || errno == ENOTDIR ? QStringLiteral("not a folder (a link?)")
                                                          : errnoText(errno));
        m_dirFd = fd;
    }
    // Checked at every use, on the folder held: a chmod meanwhile counts.
    struct stat st = {};
    if (::fstat(m_dirFd, &st) != 0)
        throw fail(errnoText(errno));
    const QList<uid_t> owners = m_options.owners.isEmpty() ? QList<uid_t> { ::geteuid() } : m_options.owners;
    // Whoever else can write the folder could put a file there in our name.
    if (!owners.contains(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        throw fail(QStringLiteral("owned by uid %1 with mode %2: it must be owned by uid %3 and writable by "
                                  "it alone")
                       .arg(st.st_uid)
                       .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'))
                       .arg([&] {
                           QStringList uids;
                           for (const uid_t uid : owners)
                               uids.append(QString::number(uid));
                           return uids.join(QStringLiteral(" or "));
                       }()));
    }
    return m_dirFd;
}

std::optional<QByteArray> StateFile::read()
{
    const int dir = folder();
    const auto fail = [&](const QString& why) {
        return AgentError(QStringLiteral("cannot read %1: %2").arg(m_path, why));
    };
    // Non-blocking: a FIFO put in its place must not stall the service.
    const int fd = ::openat(dir, m_name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw fail(errno == ELOOP ? QStringLiteral("it is a link") : errnoText(errno));
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw fail(QStringLiteral("not a regular file"));
    }
    QByteArray content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw fail(errnoText(error));
        }
        if (n == 0)
            break;
        content.append(buffer, int(n));
    }
    ::close(fd);
    return content;
}

void StateFile::write(const QByteArray& content, mode_t mode)
{
    const auto fail = [&](const char* step, const QString& why) {
        return AgentError(QStringLiteral("cannot write %1: %2: %3").arg(m_path, QLatin1String(step), why));
    };
    if (m_keepsUnreadable)
        throw fail("rename",
            QStringLiteral("the unreadable file there could not be kept aside and is not replaced"));
    int dir = -1;
    try {
        dir = folder();
    } catch (const AgentError& e) {
        throw fail("folder", e.message());
    }
    const QByteArray prefix = '.' + m_name + '.';
    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = prefix + QByteArray::number(qint64(::getpid())) + '.' + QByteArray::number(++g_temporaries);
        fd = ::openat(dir, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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
        if (::fsync(fd) != 0)
            throw AgentError(errnoText(errno));
    } catch (const AgentError& e) {
        ::close(fd);
        ::unlinkat(dir, temp.constData(), 0);
        throw fail("write", e.message());
    }
    ::close(fd);
    if (::renameat(dir, temp.constData(), dir, m_name.constData()) != 0) {
        const int error = errno;
        ::unlinkat(dir, temp.constData(), 0);
        throw fail("rename", errnoText(error));
    }
    ::fsync(dir);
}

void StateFile::overwriteInPlace(const QByteArray& content, char padding)
{
    const auto fail = [&](const QString& why) {
        return AgentError(QStringLiteral("cannot write %1 in place: %2").arg(m_path, why));
    };
    const int fd = ::openat(folder(), m_name.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw fail(errnoText(errno));
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < content.size()) {
        ::close(fd);
        throw fail(QStringLiteral("the old file is shorter than the new content"));
    }
    QByteArray whole = content;
    whole.append(QByteArray(int(st.st_size - content.size()), padding));
    // One write from the start: a kill leaves either call done whole.
    const ssize_t n = ::pwrite(fd, whole.constData(), size_t(whole.size()), 0);
    const int error = n < 0 ? errno : ENOSPC;
    if (n != whole.size() || ::fsync(fd) != 0) {
        ::close(fd);
        throw fail(errnoText(n == whole.size() ? errno : error));
    }
    ::close(fd);
}

QString StateFile::keepAside()
{
    const int dir = folder();
    const QByteArray stamp
        = Clock::instance().currentDateTime().toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss")).toLatin1();
    QByteArray kept = m_name + ".unreadable-" + stamp;
    for (int n = 2; ::faccessat(dir, kept.constData(), F_OK, AT_SYMLINK_NOFOLLOW) == 0; ++n)
        kept = m_name + ".unreadable-" + stamp + '-' + QByteArray::number(n);
    if (::renameat(dir, m_name.constData(), dir, kept.constData()) != 0)
        throw AgentError(QStringLiteral("cannot keep %1 aside: %2").arg(m_path, errnoText(errno)));
    ::fsync(dir);
    return QFileInfo(m_path).absolutePath() + QLatin1Char('/') + QFile::decodeName(kept);
}

void StateFile::setAsideUnreadable(const QString& what, const QString& reason, const QString& recovered)
{
    try {
        const QString kept = keepAside();
        m_unreadableNote = QStringLiteral("the %1 %2 could not be read (%3) and is kept as %4; %5")
                               .arg(what, m_path, reason, kept, recovered);
    } catch (const AgentError& e) {
        m_keepsUnreadable = true;
        m_unreadableNote = QStringLiteral("the %1 %2 could not be read (%3) and stays as it is (%4): changes "
                                          "are refused until an admin moves it; %5")
                               .arg(what, m_path, reason, e.message(), recovered);
    }
    logger.warn(QStringLiteral("{}"), m_unreadableNote.left(1).toUpper() + m_unreadableNote.mid(1));
}

int StateFile::removeStaleTemporaries()
{
    int dir = -1;
    try {
        dir = folder();
    } catch (const AgentError&) {
        // Nothing to clean where nothing can be written; read() says why.
        return 0;
    }
    const int listFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!listing) {
        if (listFd >= 0)
            ::close(listFd);
        return 0;
    }
    const QByteArray prefix = '.' + m_name + '.';
    int removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (isTemporaryOf(QByteArray(entry->d_name), prefix) && ::unlinkat(m_dirFd, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(listing);
    return removed;
}

std::optional<QJsonDocument> StateFile::parseJson(const QByteArray& text, QString* problem)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error == QJsonParseError::NoError)
        return document;
    *problem = error.errorString() + QStringLiteral(" at byte ") + QString::number(error.offset);
    return salvageJson(text);
}

std::optional<StateFile::JsonAtStart> StateFile::readJsonAtStart()
{
    removeStaleTemporaries();
    std::optional<QByteArray> text = read();
    if (!text)
        return std::nullopt;
    JsonAtStart loaded;
    loaded.text = std::move(*text);
    loaded.document = parseJson(loaded.text, &loaded.problem);
    return loaded;
}

std::optional<QJsonDocument> StateFile::salvageJson(const QByteArray& text)
{
    // Each place where an element of an array has just ended (or an array
    // just begun), with the brackets that would close what is open there.
    struct Cut
    {
        int at;
        QByteArray closers;
    };
    QList<Cut> cuts;
    QByteArray open; // '{' and '[' not closed yet
    bool inString = false;
    bool escaped = false;
    for (int i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            open.append(c);
        } else if ((c == '}' || c == ']') && !open.isEmpty()) {
            open.chop(1);
        } else {
            continue;
        }
        // Only in an array of the document itself: deeper, the element
        // around the array would be cut.
        if (open.size() <= 2 && open.endsWith('[')) {
            QByteArray closers;
            for (int k = open.size() - 1; k >= 0; --k)
                closers.append(open.at(k) == '{' ? '}' : ']');
            cuts.append(Cut { i + 1, closers });
        }
    }
    // From the longest start back; a few tries are enough for any cut that
    // the loop above placed right.
    for (int k = int(cuts.size()) - 1, tries = 0; k >= 0 && tries < 32; --k, ++tries) {
        QJsonParseError error {};
        const QJsonDocument document
            = QJsonDocument::fromJson(text.left(cuts[k].at) + cuts[k].closers, &error);
        if (error.error == QJsonParseError::NoError)
            return document;
    }
    return std::nullopt;
}

} // namespace agent
