#include "AgentMain.h"
#include "CommandLine.h"
#include "config/Config.h"
#include "log/Logger.h"

#include <QApplication>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <xcb/xcb.h>

namespace {

// The value of one of Qt's own options ("-platform x", "--platform x").
QByteArray qtOption(int argc, char** argv, const char* name)
{
    for (int i = 1; i + 1 < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '-' && arg[1] == '-')
            ++arg;
        if (std::strcmp(arg + 1, name) == 0 && arg[0] == '-')
            return QByteArray(argv[i + 1]);
    }
    return QByteArray();
}

// Qt's X11 plugin aborts the process when it cannot reach the X server, so
// that is tried first: an empty text when the display answers (or another
// platform was asked for), else what went wrong.
QString displayProblem(int argc, char** argv)
{
    QByteArray platform = qtOption(argc, argv, "platform");
    if (platform.isEmpty())
        platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb"))
        return QString();
    QByteArray display = qtOption(argc, argv, "display");
    if (display.isEmpty())
        display = qgetenv("DISPLAY");
    if (display.isEmpty())
        return QStringLiteral("Cannot start: no display (DISPLAY is not set)");
    xcb_connection_t* connection = xcb_connect(display.constData(), nullptr);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (error != 0)
        return QStringLiteral("Cannot start: cannot connect to the X display %1")
            .arg(QString::fromLocal8Bit(display));
    return QString();
}

// The agent draws with QPainter only, yet Qt's X11 plugin sets up its GLX
// integration with the first top-level window and so loads the machine's GL
// driver into every session's agent: on Xvfb with Mesa that is 19 MiB more
// Pss per agent once a message was shown (bench/gl_integration.py). An
// admin's own QT_XCB_GL_INTEGRATION is left as it is.
void keepGlDriverOut()
{
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
}

} // namespace

int main(int argc, char** argv)
{
    // A closed standard error must not kill the agent in the middle of a log
    // line; scripts get the default action back when they are spawned.
    ::signal(SIGPIPE, SIG_IGN);

    agent::loadConfigOrExit();
    agent::logger.configure(agent::config().agentLogFileOfThisUser());
    agent::Logger::installQtHandler();

    try {
        const agent::Config& cfg = agent::config();
        agent::logger.info(
            QStringLiteral("Initializing %1, version: %2").arg(cfg.APPLICATION_TITLE, cfg.VERSION_DISPLAY));

        // With "--version" no application object is made, so the version
        // prints where no display can be reached.
        const bool cli = isVersionOnly(argc, argv);
        std::unique_ptr<QApplication> app;
        if (!cli) {
            const QString problem = displayProblem(argc, argv);
            if (!problem.isEmpty()) {
                agent::logger.error(problem);
                return 1;
            }
            keepGlDriverOut();
            app = std::make_unique<QApplication>(argc, argv);
        }

        const CommandLineArgs args = parseCommandLine(argc, argv, app.get());
        const int status = runAgent(args, argc, argv);
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "VelmoraAgentUser: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "VelmoraAgentUser: unknown error\n");
    }
    return 1;
}
