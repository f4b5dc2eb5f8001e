/*
 * Defines the agent's shared tray pointer and logoff flag, and passes translation lookups to Qt,
 * optionally with a count.
 */
#include "Globals.h"

#include <QCoreApplication>

VelmoraSystemTray* trayIcon = nullptr;
bool doLogoff = false;

QString translate(const char* context, const char* phrase)
{
    return QCoreApplication::translate(context, phrase);
}

QString translate(const char* context, const char* phrase, int n)
{
    return QCoreApplication::translate(context, phrase, nullptr, n);
}
