#include "ipc/ServerIPC.h"

#include "utils/Errors.h"

namespace agent {

struct ServerIPC::Private
{
    Limits limits;
};

ServerIPC::ServerIPC(QObject* parent)
    : ServerIPC(Limits(), parent)
{
}

ServerIPC::ServerIPC(const Limits& limits, QObject* parent)
    : QObject(parent)
    , d(new Private{limits})
{
}

ServerIPC::~ServerIPC() = default;

void ServerIPC::listen(const QString&, mode_t)
{
    throw IpcError(QStringLiteral("not implemented yet"));
}

void ServerIPC::close()
{
}

bool ServerIPC::send(ClientId, quint8, const QByteArray&)
{
    return false;
}

void ServerIPC::disconnectClient(ClientId)
{
}

QList<ServerIPC::ClientId> ServerIPC::clients() const
{
    return {};
}

uid_t ServerIPC::peerUid(ClientId) const
{
    return uid_t(-1);
}

pid_t ServerIPC::peerPid(ClientId) const
{
    return -1;
}

int ServerIPC::clientCount() const
{
    return 0;
}

} // namespace agent
