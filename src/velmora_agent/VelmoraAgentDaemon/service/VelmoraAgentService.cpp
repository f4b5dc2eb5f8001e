#include "VelmoraAgentService.h"

#include "ControlHandler.h"
#include "LogindSessions.h"
#include "PolicyStore.h"
#include "ServiceOptions.h"
#include "SessionHandler.h"
#include "SessionRegistry.h"
#include "SignalPipe.h"
#include "SocketFolder.h"
#include "config/Config.h"
#include "ipc/ServerIPC.h"
#include "log/Logger.h"
#include "service/Service.h"

#include <QCoreApplication>
#include <csignal>
#include <memory>
#include <sys/resource.h>

namespace agent::linux_platform {

namespace {

    // Every session costs a descriptor; the usual soft limit of 1024 would cap
    // the service well below its session limit.
    void raiseDescriptorLimit(int sessions)
    {
        struct rlimit limit = {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return;
        const rlim_t wanted = rlim_t(sessions) + 64;
        if (limit.rlim_cur >= wanted)
            return;
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < wanted)
            logger.warn(QStringLiteral("Open files limited to {}: fewer than {} sessions can connect"),
                quint64(limit.rlim_cur), sessions);
    }

    // The control socket serves a handful of admins' tools at a time.
    ServerIPC::Limits controlLimits()
    {
        ServerIPC::Limits limits;
        limits.maxClients = 32;
        limits.maxClientsPerUid = 16;
        return limits;
    }

} // namespace

int VelmoraAgentService::main()
{
    std::unique_ptr<QCoreApplication> ownApp;
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "VelmoraAgentDaemon";
        static char* argv[] = { name, nullptr };
        ownApp = std::make_unique<QCoreApplication>(argc, argv);
    }
    Logger::installQtHandler();
    logger.configure();

    const ServiceOptions options = ServiceOptions::parse(ServiceOptions::processArguments());
    for (const QString& argument : options.ignored)
        logger.warn(QStringLiteral("Ignoring unknown argument {}"), argument);
    raiseDescriptorLimit(options.maxSessions);

    SignalPipe signalPipe;
    // A closed standard error (journald restarting) must not kill the
    // service through a log line; failed writes are handled where they occur.
    ::signal(SIGPIPE, SIG_IGN);
    SocketFolder folder(config().IPC_SOCKET_DIR);

    ServerIPC::Limits sessionLimits;
    sessionLimits.maxClients = options.maxSessions;
    sessionLimits.maxClientsPerUid = options.maxSessionsPerUid;
    ServerIPC sessionServer(sessionLimits);
    ServerIPC controlServer(controlLimits());
    // An admin's command goes through however busy the session socket is.
    controlServer.setUrgent(true);
    SessionRegistry registry;
    PolicyStore policies(config().SESSION_MAX_IDLE, config().SESSION_MAX_TIME);
    SessionHandler sessions(sessionServer, registry, policies);
    ControlHandler control(controlServer, sessions, registry, policies);
    LogindSessions::Options logindOptions;
    logindOptions.backstop = config().SESSION_BACKSTOP;
    logindOptions.graceSeconds = config().SESSION_BACKSTOP_GRACE;
    LogindSessions logind(policies, logindOptions);
    sessions.setLogind(&logind);

    sessionServer.listen(ipcSocketPath(IPC_PORT()), 0666);
    controlServer.listen(controlSocketPath(), 0600);
    logger.info(QStringLiteral("Agent service listening on {} (control: {})"), sessionServer.path(),
        controlServer.path());
    // After the sockets: the system bus connection is made once, here.
    logind.start();

    QObject::connect(&signalPipe, &SignalPipe::terminate, QCoreApplication::instance(), [](int signalNumber) {
        logger.info(QStringLiteral("Signal {} received, stopping the agent service"), signalNumber);
        QCoreApplication::quit();
    });
    QCoreApplication::exec();

    controlServer.close();
    sessionServer.close();
    logger.info(QStringLiteral("Agent service stopped"));
    return 0;
}

} // namespace agent::linux_platform
