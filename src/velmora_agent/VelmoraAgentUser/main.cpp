#include "AgentMain.h"
#include "CommandLine.h"
#include "config/Config.h"
#include "log/Logger.h"

#include <QApplication>
#include <cstdio>
#include <exception>
#include <memory>

int main(int argc, char** argv)
{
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
        if (!cli)
            app = std::make_unique<QApplication>(argc, argv);

        const CommandLineArgs args = parseCommandLine(argc, argv, app.get());
        const int status = velmora::main(args, argc, argv);
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "VelmoraAgentUser: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "VelmoraAgentUser: unknown error\n");
    }
    return 1;
}
