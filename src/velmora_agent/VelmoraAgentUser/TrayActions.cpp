// What the tray controller does for the user: the service's messages, its
// scripts and the About window of the tray menu.
#include "VelmoraSystemTray.h"

void VelmoraSystemTray::displayMessage(const QVariantMap&)
{
}

void VelmoraSystemTray::executeScript(const QString&)
{
}

void VelmoraSystemTray::about()
{
}
