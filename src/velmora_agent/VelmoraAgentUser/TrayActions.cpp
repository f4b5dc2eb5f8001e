// What the tray controller does for the user: the service's messages, its
// scripts and the About window of the tray menu.
#include "About.h"
#include "Globals.h"
#include "VelmoraMessageDialog.h"
#include "VelmoraSystemTray.h"
#include "log/Logger.h"
#include "scriptThread/ScriptExecutorThread.h"

using agent::logger;

void VelmoraSystemTray::displayMessage(const QVariantMap& data)
{
    const QString level = data.contains(QStringLiteral("level"))
        ? data.value(QStringLiteral("level")).toString()
        : QStringLiteral("unknown");
    const QString message = data.value(QStringLiteral("message")).toString();
    logger.debug(QStringLiteral("Displaying message: {}, level: {}"), message, level);

    QString title;
    if (level == QLatin1String("error"))
        title = translate("msgDialog", "Error");
    else if (level == QLatin1String("warning"))
        title = translate("msgDialog", "Warning");
    else
        title = translate("msgDialog", "Information");

    msgDlg->setWindowTitle(title);
    msgDlg->displayMessage(message);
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
    // Only the menu reaches this, and the menu exists only with the dialog.
    if (aboutDlg)
        aboutDlg->exec();
}
