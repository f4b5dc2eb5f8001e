#include "ipc/ClientIPC.h"

#include "service/Service.h"
#include "utils/Errors.h"

namespace agent {

struct ClientIPC::Private
{
    QString path;
};

ClientIPC::ClientIPC(int port)
    : d(new Private{ipcSocketPath(port)})
{
}

ClientIPC::~ClientIPC() = default;

void ClientIPC::start()
{
    throw IpcError(QStringLiteral("not implemented yet"));
}

bool ClientIPC::requestInformation()
{
    return false;
}

void ClientIPC::sendLogin(const QString&)
{
}

void ClientIPC::sendLogout(const QString&)
{
}

std::optional<ServiceMessage> ClientIPC::getMessage()
{
    return std::nullopt;
}

void ClientIPC::stop()
{
    running = false;
}

QString ClientIPC::socketPath() const
{
    return d->path;
}

} // namespace agent
