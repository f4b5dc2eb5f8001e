#pragma once

#include "CommandLine.h"

namespace velmora {

// The start-up and run routine of the tray agent: identity, translations,
// tray check, the tray controller, the event loop and the wind-down. Returns
// the process's exit status.
int main(const CommandLineArgs& args, int& argc, char** argv);

} // namespace velmora
