#pragma once

class QApplication;

// The parsed command line, handed from the program entry to main.
struct CommandLineArgs
{
    bool debug = false; // recorded only
    bool force = false; // recorded only
    QApplication* app = nullptr; // none in version-only mode
};

// True when one argument is exactly "--version": the version is then printed
// without creating the application object, so it works with no display.
bool isVersionOnly(int argc, char** argv);

// Parses the program's own options with GNU getopt_long semantics (long
// options may be abbreviated, short flags grouped). Help and version are
// printed on standard output and end the process with status 0, wherever
// they stand, also behind an unknown option; a usage error goes to standard
// error and ends it with status 2. argv must be what
// is left after the application object took the toolkit's own options.
CommandLineArgs parseCommandLine(int argc, char** argv, QApplication* app);
