#pragma once

#include <QString>

class VelmoraSystemTray;

// Process-wide values of the tray agent, GUI thread only.
// The tray controller once main has created it; the SIGTERM action quits it.
extern VelmoraSystemTray* trayIcon;
// Written by the first effective VelmoraSystemTray::quit, read by main after the event loop.
extern bool doLogoff;

// QCoreApplication::translate(context, phrase), both passed through unchanged.
QString translate(const char* context, const char* phrase);
// The same for a phrase with a number ("%n"), in the plural form the
// catalogue gives for n.
QString translate(const char* context, const char* phrase, int n);
