/*
 * Measures running processes through /proc and talks to a service over a raw Unix socket.
 * figures() and childProcesses() parse kernel text through one file reader that gives an empty
 * string on failure, so a process that has ended yields missing values and not an error. On the
 * socket side connectTo() supplies the descriptor that hello() needs, and frame() builds both the
 * request and the answer expected.
 */
#include "ReliabilityHelpers.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace reliability {

namespace {

    QString readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // "Name:   123 kB" -> 123
    qint64 kilobytes(const QString& text, const QString& key)
    {
        // The colon is part of the match, so a key cannot match a longer name that merely starts
        // with it. A missing line, or an empty text from a failed read, gives -1.
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            if (line.startsWith(key + QLatin1Char(':')))
                return line.mid(key.size() + 1).trimmed().section(QLatin1Char(' '), 0, 0).toLongLong();
        }
        return -1;
    }

    // send() may take just part of the bytes, so this goes on from where it stopped until all are
    // gone or the peer fails.
    bool writeAll(int fd, const QByteArray& bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            // A peer that closed first must not kill the test with SIGPIPE.
            const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

} // namespace

Figures figures(qint64 pid)
{
    Figures f;
    const QString proc = QStringLiteral("/proc/%1/").arg(pid);
    // Links to sockets and pipes point to no real path, and QDir lists such entries only with the
    // System filter; without it they would be missing from both counts.
    const QStringList fds
        = QDir(proc + QStringLiteral("fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    f.fds = int(fds.size());
    f.sockets = 0;
    for (const QString& fd : fds) {
        // readlink() adds no terminating NUL, so the buffer starts zeroed and its last byte is
        // never offered. A cut-off target does no harm, as just the first 7 characters are
        // compared.
        char target[64] = {};
        const QByteArray link = QFile::encodeName(proc + QStringLiteral("fd/") + fd);
        if (::readlink(link.constData(), target, sizeof target - 1) > 0
            && std::strncmp(target, "socket:", 7) == 0)
            ++f.sockets;
    }
    f.rssKb = kilobytes(readFile(proc + QStringLiteral("status")), QStringLiteral("VmRSS"));
    f.pssAnonKb = kilobytes(readFile(proc + QStringLiteral("smaps_rollup")), QStringLiteral("Pss_Anon"));
    return f;
}

QList<qint64> childProcesses(qint64 pid, bool zombiesOnly)
{
    QList<qint64> result;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 child = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        // "pid (comm) S ppid ...": the command may hold spaces and parentheses.
        const QString stat = readFile(QStringLiteral("/proc/%1/stat").arg(child));
        // Starts two characters after the last ")", so "42 (a) b) S 7 1" gives "S", "7", "1":
        // state first, then the parent. If the process has ended meanwhile, the empty text gives
        // one field and is skipped below.
        const QStringList fields = stat.mid(stat.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
        if (fields.size() < 2 || fields.at(1).toLongLong() != pid)
            continue;
        if (!zombiesOnly || fields.at(0) == QLatin1String("Z"))
            result.append(child);
    }
    return result;
}

bool addressSanitized()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

int connectTo(const QString& path)
{
    // The descriptor belongs to the caller, who must close it. SOCK_CLOEXEC keeps it out of
    // programs the test starts, where a copy would hold the connection open.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    qstrncpy(address.sun_path, name.constData(), sizeof(address.sun_path));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

QByteArray frame(quint8 kind, const QByteArray& payload)
{
    // The length counts the kind byte but not itself: kind 0x80 with the payload 01 becomes 00 00
    // 00 02 80 01.
    const quint32 length = quint32(payload.size() + 1);
    QByteArray bytes;
    bytes.append(char(length >> 24))
        .append(char(length >> 16))
        .append(char(length >> 8))
        .append(char(length));
    bytes.append(char(kind)).append(payload);
    return bytes;
}

bool hello(int fd)
{
    if (!writeAll(fd, frame(0x80, QByteArray(1, '\x01'))))
        return false;
    // The limit of 5 seconds applies to each read, not to the whole answer, and stays set on fd
    // afterwards. When it runs out, read() fails and hello() returns false.
    timeval timeout { 5, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    // Six bytes are exactly one answer: 4 for the length, 1 for the kind, 1 for the payload.
    // Reading no more leaves whatever follows for the caller.
    char answer[6];
    qsizetype got = 0;
    while (got < qsizetype(sizeof(answer))) {
        const ssize_t n = ::read(fd, answer + got, sizeof(answer) - size_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += n;
    }
    return QByteArray(answer, 6) == frame(0x00, QByteArray(1, '\x01'));
}

} // namespace reliability
