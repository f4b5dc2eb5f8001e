#pragma once

#include "CommandLine.h"

// The start-up and run routine of the tray agent: identity, translations,
// tray check, the tray controller, the event loop and the wind-down. Returns
// the process's exit status.
int runAgent(const CommandLineArgs& args, int& argc, char** argv);
