#include "service/VelmoraAgentService.h"

#include "config/Config.h"
#include "control/ControlHandler.h"
#include "control/PolkitAuthority.h"
#include "ipc/control/ControlProtocol.h"
#include "ipc/server/ServerIPC.h"
#include "log/Logger.h"
#include "logind/LogindSessions.h"
#include "messages/AdminMessages.h"
#include "policy/PolicyStore.h"
#include "records/AuditLog.h"
#include "records/MetricsFile.h"
#include "records/ServiceMetrics.h"
#include "schedule/PlannedLogoffs.h"
#include "schedule/ScheduledShutdown.h"
#include "service/ServiceOptions.h"
#include "service/SocketFolder.h"
#include "service/SocketPaths.h"
#include "service/SystemdNotifier.h"
#include "sessions/GroupTargets.h"
#include "sessions/SessionAccess.h"
#include "sessions/SessionHandler.h"
#include "sessions/SessionRegistry.h"
#include "utils/Accounts.h"
#include "utils/Clock.h"
#include "utils/Errors.h"
#include "utils/SignalPipe.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

    // SIGHUP: the policies of the configuration file and the kept ones are
    // read again. Everything else in the file takes effect at the next start.
    void reload(ControlHandler& control, const ServiceNotifier& supervisor)
    {
        supervisor.notify("RELOADING=1");
        logger.info(QStringLiteral("Reloading the session policies"));
        // A reload asks for the file, so a missing one (the default path
        // included) is refused like an unreadable one: the built-in defaults
        // would silently drop every policy the file had.
        Config fresh;
        try {
            QStringList warnings;
            fresh = Config::fromFile(Config::configPath(), &warnings);
            for (const QString& warning : warnings)
                logger.warn(QStringLiteral("Reload: {}"), warning);
        } catch (const ConfigError& e) {
            logger.warn(QStringLiteral("Reload refused, the policies stay as they were: {}"),
                QString::fromLocal8Bit(e.what()));
            supervisor.notify("READY=1");
            return;
        }
        if (fresh.IPC_SOCKET_DIR != config().IPC_SOCKET_DIR || fresh.IPC_PORT != config().IPC_PORT)
            logger.warn(
                QStringLiteral("IPC_SOCKET_DIR and IPC_PORT change only with a restart; still serving "
                               "{} (port {})"),
                config().IPC_SOCKET_DIR, config().IPC_PORT);
        const int sent = control.reloadPolicies(fresh.policies);
        logger.info(QStringLiteral("Session policies reloaded; {} session(s) sent a changed policy"), sent);
        supervisor.notify("READY=1");
    }

    // CONTROL_GROUP's gid; nothing (root only) when unset, unknown or not
    // to be looked up.
    std::optional<gid_t> controlGroup()
    {
        const QString name = config().CONTROL_GROUP;
        if (name.isEmpty())
            return std::nullopt;
        std::optional<gid_t> gid;
        try {
            gid = accounts::groupIdByName(name);
        } catch (const accounts::AccountError& e) {
            logger.warn(QStringLiteral("CONTROL_GROUP {} cannot be looked up: {}; the control socket is for "
                                       "root only"),
                name, e.message());
            return std::nullopt;
        }
        if (!gid)
            logger.warn(
                QStringLiteral(
                    "CONTROL_GROUP {} is not a group of this machine: the control socket is for root only"),
                name);
        return gid;
    }

    // The control socket owned by the group, mode 0660 (0666 where polkit
    // decides for everyone else). Until then it is 0660 with root's group,
    // which lets no one else in.
    void openToGroup(const QString& path, gid_t gid, mode_t mode)
    {
        const QByteArray native = QFile::encodeName(path);
        if (::chown(native.constData(), uid_t(-1), gid) != 0 || ::chmod(native.constData(), mode) != 0)
            throw AgentError(QStringLiteral("cannot give the control socket %1 to CONTROL_GROUP %2: %3")
                                 .arg(path, config().CONTROL_GROUP, errnoText(errno)));
    }

    // The counters follow the events where they happen; every event that may
    // move a gauge also asks for a write.
    void countEvents(ServiceMetrics& metrics, ServerIPC& sessionServer, ServerIPC& controlServer,
        SessionHandler& sessions, ControlHandler& control, LogindSessions& logind)
    {
        using M = ServiceMetrics;
        QObject::connect(&logind, &LogindSessions::backstopEnded, &metrics, [&metrics](bool idle) {
            metrics.countForcedEnds(idle ? M::ForcedEnd::BackstopIdle : M::ForcedEnd::BackstopMax);
        });
        QObject::connect(&logind, &LogindSessions::backstopEndedLocked, &metrics,
            [&metrics] { metrics.countForcedEnds(M::ForcedEnd::BackstopLocked); });
        QObject::connect(&control, &ControlHandler::sessionsLoggedOff, &metrics,
            [&metrics](int count) { metrics.countForcedEnds(M::ForcedEnd::Admin, count); });
        QObject::connect(
            &control, &ControlHandler::messagesSent, &metrics, [&metrics](int count, int delivered) {
                metrics.countMessages(M::Message::Sent, count);
                metrics.countMessages(M::Message::Delivered, delivered);
            });
        QObject::connect(&control, &ControlHandler::connectionRefused, &metrics,
            [&metrics] { metrics.countRefusal(M::Refusal::Control); });
        QObject::connect(&controlServer, &ServerIPC::connectionRefused, &metrics,
            [&metrics] { metrics.countRefusal(M::Refusal::Control); });
        QObject::connect(
            &sessions, &SessionHandler::extensionAnswered, &metrics, [&metrics](bool byUser, bool granted) {
                metrics.countExtension(byUser ? M::ExtensionBy::User : M::ExtensionBy::Admin, granted);
            });
        QObject::connect(&sessions, &SessionHandler::loginRefused, &metrics,
            [&metrics] { metrics.countRefusal(M::Refusal::Login); });
        QObject::connect(&sessionServer, &ServerIPC::connectionRefused, &metrics,
            [&metrics] { metrics.countRefusal(M::Refusal::Connection); });
        // Logins, logouts, closed sessions, policies changed by an admin.
        QObject::connect(&sessionServer, &ServerIPC::requestReceived, &metrics, &ServiceMetrics::touch);
        QObject::connect(&sessionServer, &ServerIPC::clientDisconnected, &metrics, &ServiceMetrics::touch);
        QObject::connect(&controlServer, &ServerIPC::requestReceived, &metrics, &ServiceMetrics::touch);
        QObject::connect(&logind, &LogindSessions::changed, &metrics, &ServiceMetrics::touch);
        QObject::connect(&sessions, &SessionHandler::stateChanged, &metrics, &ServiceMetrics::touch);
    }

    // The planned logoffs, carried out on their callers' word as the access rule judges it.
    std::unique_ptr<PlannedLogoffs> plannedLogoffs(SessionHandler& sessions, const SessionRegistry& registry,
        LogindSessions& logind, AuditLog& audit, const SessionAccess& access, ControlHandler& control,
        ServiceMetrics& metrics)
    {
        PlannedLogoffs::Options options;
        options.schedulePath = QDir(config().STATE_DIR).filePath(QStringLiteral("schedule.json"));
        options.nologinPath = config().NOLOGIN_FILE;
        options.backstop = config().SESSION_BACKSTOP;
        options.graceSeconds = config().SESSION_BACKSTOP_GRACE;
        auto planned = std::make_unique<PlannedLogoffs>(sessions, registry, logind, audit, access, options);
        control.setPlannedLogoffs(planned.get());
        QObject::connect(planned.get(), &PlannedLogoffs::sessionsLoggedOff, &metrics,
            [&metrics](int count) { metrics.countForcedEnds(ServiceMetrics::ForcedEnd::Schedule, count); });
        return planned;
    }

    // Confirmations, and kept messages that reached a session later.
    void countMessageEvents(ServiceMetrics& metrics, AdminMessages& messages)
    {
        using M = ServiceMetrics;
        QObject::connect(&messages, &AdminMessages::confirmedByUser, &metrics,
            [&metrics] { metrics.countMessages(M::Message::Confirmed, 1); });
        QObject::connect(&messages, &AdminMessages::deliveredLate, &metrics, [&metrics](int sessions) {
            metrics.countMessages(M::Message::Sent, sessions);
            metrics.countMessages(M::Message::Delivered, sessions);
        });
    }

    // METRICS_FILE_OWNER's uid; nothing when unset or not an account here
    // (the folder must then be root's).
    std::optional<uid_t> metricsFolderOwner()
    {
        if (config().METRICS_FILE_OWNER.isEmpty())
            return std::nullopt;
        try {
            if (const std::optional<accounts::User> user = accounts::userByName(config().METRICS_FILE_OWNER))
                return user->uid;
        } catch (const accounts::AccountError& e) {
            logger.warn(QStringLiteral("METRICS_FILE_OWNER {} cannot be looked up: {}"),
                config().METRICS_FILE_OWNER, e.message());
        }
        return std::nullopt;
    }

    // The figures of the sessions listing: the counts by state and the
    // soonest forced end of a logind session come from the same rows.
    ServiceMetrics::Gauges gaugesNow(const SessionOverview& overview, const LogindSessions& logind)
    {
        const SessionOverview::Counts counts = overview.counts();
        ServiceMetrics::Gauges gauges;
        gauges.withAgent = counts.agents();
        gauges.withoutAgent = counts.noAgent;
        gauges.active = counts.active;
        gauges.idle = counts.idle;
        gauges.locked = counts.locked;
        gauges.held = logind.heldCount();
        gauges.nextForcedEnd = overview.soonestEnd();
        return gauges;
    }

} // namespace

int VelmoraAgentService::main()
{
    // --help and --version answer before anything starts: an admin who asks
    // must not get a second service fighting the running one for its lock.
    const ServiceOptions options = ServiceOptions::parse(ServiceOptions::processArguments());
    if (options.help || options.version) {
        const QByteArray text = (options.help ? ServiceOptions::usageText()
                                              : QStringLiteral("VelmoraAgentDaemon " VELMORA_VERSION "\n"))
                                    .toLocal8Bit();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        return 0;
    }
    // Under systemd (INVOCATION_ID, NOTIFY_SOCKET) the notifier reports
    // readiness, reloads and the watchdog and writes the audit trail to the
    // journal; started by hand or by another supervisor it does nothing.
    const SystemdNotifier supervisor;
    return run(options, supervisor);
}

int VelmoraAgentService::run(const ServiceOptions& options, const ServiceNotifier& supervisor)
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

    for (const QString& argument : options.ignored)
        logger.warn(QStringLiteral("Ignoring unknown argument {}"), argument);
    raiseDescriptorLimit(options.maxSessions);

    SignalPipe signalPipe({ SIGTERM, SIGINT, SIGHUP });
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
    PolicyStore policies(config().policies, QDir(config().STATE_DIR).filePath(QStringLiteral("policy.conf")));
    policies.loadState();
    SessionHandler sessions(sessionServer, registry, policies);
    sessions.keepExtensionsIn(QDir(config().STATE_DIR).filePath(QStringLiteral("extensions.json")));
    // What admins and the service did, kept beside the policies.
    AuditLog audit(QDir(config().STATE_DIR).filePath(QStringLiteral("audit.jsonl")),
        qint64(std::max(1, config().AUDIT_ROTATE_MIB)) * 1024 * 1024, config().AUDIT_KEEP);
    SessionAccess::Options accessOptions;
    accessOptions.serviceUid = ::geteuid();
    accessOptions.membersSendScripts = config().CONTROL_GROUP_SCRIPTS;
    SessionAccess access(registry, accessOptions);
    // A group's members as the policy resolves them: whom --group reaches.
    const GroupTargets groupTargets(registry, policies);
    access.setGroups(&groupTargets);
    LogindSessions::Options logindOptions;
    logindOptions.book.backstop = config().SESSION_BACKSTOP;
    logindOptions.book.graceSeconds = config().SESSION_BACKSTOP_GRACE;
    logindOptions.book.idleInhibitMaxSeconds = config().SESSION_IDLE_INHIBIT_MAX;
    logindOptions.checkIntervalMs = options.checkIntervalMs;
    logindOptions.relistIntervalMs = options.relistIntervalMs;
    LogindSessions logind(policies, logindOptions);
    sessions.setLogind(&logind);
    ControlHandler control(controlServer, sessions, registry, logind, access, policies, audit);
    MessageHistory messageHistory(QDir(config().STATE_DIR).filePath(QStringLiteral("messages.json")));
    try {
        messageHistory.load();
    } catch (const AgentError& e) {
        // The history is a record: the service serves without the old one.
        logger.warn(QStringLiteral("Starting with an empty message history: {}"), e.message());
    }
    AdminMessages messages(sessions, registry, access, messageHistory, audit);
    control.setMessages(messages);
    sessions.setAudit(&audit);
    logind.setAudit(&audit);
    audit.setJournalSink(supervisor.journalSink());
    ServiceMetrics metrics(
        QStringLiteral(VELMORA_VERSION), Clock::instance().currentDateTime().toSecsSinceEpoch());
    countEvents(metrics, sessionServer, controlServer, sessions, control, logind);
    countMessageEvents(metrics, messages);

    // Before the sockets: a stale nologin file is gone before anyone can
    // log in. What fell due while the service was down waits for the agents
    // to connect again (PlannedLogoffs::Options::reconnectMs).
    const std::unique_ptr<PlannedLogoffs> planned
        = plannedLogoffs(sessions, registry, logind, audit, access, control, metrics);
    planned->start();
    // The machine's own shutdown warns like a planned logoff of everyone.
    ScheduledShutdown shutdown(*planned,
        options.shutdownWarnings.isEmpty() ? agent::control::defaultLogoffWarnings()
                                           : options.shutdownWarnings,
        options.relistIntervalMs);
    shutdown.start();

    sessionServer.listen(ipcSocketPath(IPC_PORT()), 0666);
    const std::optional<gid_t> group = controlGroup();
    // With polkit every local user may connect; the service judges each
    // request (the kernel's credentials, then polkit's rules).
    std::unique_ptr<PolkitAuthority> polkit;
    if (config().CONTROL_POLKIT) {
        polkit = std::make_unique<PolkitAuthority>();
        control.setPolkit(polkit.get());
    }
    const mode_t othersMode = polkit ? 0666 : group ? 0660 : 0600;
    controlServer.listen(controlSocketPath(), group ? 0660 : othersMode);
    if (group) {
        openToGroup(controlServer.path(), *group, othersMode);
        access.setControlGroup(*group, config().CONTROL_GROUP);
    }
    logger.info(QStringLiteral("Agent service listening on {} (control: {})"), sessionServer.path(),
        controlServer.path());
    // After the sockets: the system bus connection is made once, here.
    logind.start();
    std::unique_ptr<MetricsFile> metricsFile;
    if (!config().METRICS_FILE.isEmpty()) {
        MetricsFile::Options metricsOptions;
        if (const std::optional<uid_t> owner = metricsFolderOwner())
            metricsOptions.folderOwners.append(*owner);
        metricsFile = std::make_unique<MetricsFile>(
            config().METRICS_FILE, [&] { return metrics.exposition(gaugesNow(control.overview(), logind)); },
            metricsOptions);
        QObject::connect(&metrics, &ServiceMetrics::changed, metricsFile.get(), &MetricsFile::changed);
        metricsFile->start();
    }

    supervisor.notify("READY=1");
    // The watchdog is pinged from the event loop itself: a loop that hangs
    // stops the pings and systemd restarts the service.
    QTimer watchdog;
    if (const quint64 usec = supervisor.watchdogUsec()) {
        QObject::connect(&watchdog, &QTimer::timeout, [&supervisor] { supervisor.notify("WATCHDOG=1"); });
        watchdog.start(int(std::max<quint64>(usec / 2000, 1)));
    }

    QObject::connect(&signalPipe, &SignalPipe::received, QCoreApplication::instance(), [&](int signalNumber) {
        if (signalNumber == SIGHUP) {
            reload(control, supervisor);
            metrics.touch();
            return;
        }
        logger.info(QStringLiteral("Signal {} received, stopping the agent service"), signalNumber);
        QCoreApplication::quit();
    });
    QCoreApplication::exec();

    supervisor.notify("STOPPING=1");
    watchdog.stop();
    controlServer.close();
    sessionServer.close();
    logger.info(QStringLiteral("Agent service stopped"));
    return 0;
}

} // namespace agent::linux_platform
