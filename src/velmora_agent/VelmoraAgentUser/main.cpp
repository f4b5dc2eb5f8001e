#include "config/Config.h"
#include "log/Logger.h"

int main(int, char**)
{
    agent::loadConfigOrExit();
    agent::logger.configure();
    agent::logger.info(QStringLiteral("Initializing %1, version: %2")
                           .arg(agent::config().APPLICATION_TITLE, agent::config().VERSION_DISPLAY));
    return 0;
}
