#include "ipc/UnixSocket.h"

#include "utils/Errors.h"

#include <QFile>
#include <cstring>
#include <unistd.h>

namespace agent {

void FileDescriptor::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

sockaddr_un unixAddress(const QString& path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    if (encoded.isEmpty() || size_t(encoded.size()) >= sizeof(address.sun_path) || encoded.contains('\0'))
        throw IpcError(QStringLiteral("unusable IPC socket path: %1").arg(path));
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    return address;
}

} // namespace agent
