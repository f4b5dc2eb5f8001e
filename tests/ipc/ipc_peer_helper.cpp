// One end of the IPC link in a process of its own, so that tests can run it
// as another user:
//   ipc_peer_helper serve PATH        listen at PATH until standard input closes
//   ipc_peer_helper client PATH USER  open the link, log USER in, ask for information
// Exit status: 0 done, 2 usage, 3 the link was refused or failed.
#include "ipc/server/ServerIPC.h"
#include "ipc/session/ClientIPC.h"
#include "utils/Errors.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

namespace {

int serve(const QString& path)
{
    agent::ServerIPC server;
    try {
        server.listen(path, 0666);
    } catch (const agent::IpcError& e) {
        std::printf("error: %s\n", e.what());
        return 3;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&input] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    return QCoreApplication::exec();
}

int client(const QString& path, const QString& user)
{
    try {
        agent::ClientIPC ipc(path);
        ipc.start();
        ipc.sendLogin(user);
        ipc.requestInformation();
        ipc.stop();
    } catch (const agent::IpcError& e) {
        std::printf("refused: %s\n", e.what());
        return 3;
    }
    std::printf("connected\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args.at(1) == QLatin1String("serve"))
        return serve(args.at(2));
    if (args.size() == 4 && args.at(1) == QLatin1String("client"))
        return client(args.at(2), args.at(3));
    std::fprintf(stderr, "usage: ipc_peer_helper serve PATH | client PATH USER\n");
    return 2;
}
