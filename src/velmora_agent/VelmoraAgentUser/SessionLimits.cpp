// The session time limits of the tray controller: the policy from the
// service and the 5-second checks.
#include "VelmoraSystemTray.h"

void VelmoraSystemTray::information(const QVariantMap&)
{
}

void VelmoraSystemTray::checkTimers()
{
}

void VelmoraSystemTray::checkIdle()
{
}

void VelmoraSystemTray::checkMaxSession()
{
}
