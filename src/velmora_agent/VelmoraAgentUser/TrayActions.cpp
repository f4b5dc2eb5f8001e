// What the tray controller does for the user: the service's messages, its
// scripts and the About window of the tray menu.
#include "VelmoraSystemTray.h"
#include "log/Logger.h"
#include "scriptThread/ScriptExecutorThread.h"

using agent::logger;

void VelmoraSystemTray::displayMessage(const QVariantMap& data)
{
    dialogs.displayMessage(data);
}

void VelmoraSystemTray::executeScript(const QString& script)
{
    logger.debug(QStringLiteral("Executing script"));
    // The executor deletes itself when its script has finished.
    auto* executor = new agent::ScriptExecutorThread(script);
    executor->start();
}

void VelmoraSystemTray::about()
{
    // Only the menu reaches this; without a menu there is no About window.
    if (menu)
        dialogs.about();
}
