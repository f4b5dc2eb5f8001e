#pragma once

#include <QString>

// The action of the SIGTERM handler; both arguments are ignored. Quits the
// tray controller (without logoff) when it exists. Runs on the GUI thread.
void sigTerm(int sigNo, void* stackFrame);

// Installs the SIGTERM handler: the signal context only writes one byte into
// a self-pipe, whose read end a QSocketNotifier watches, so sigTerm runs from
// the GUI thread's event loop. Call once, on the GUI thread, after the
// application object exists. Returns false (with the reason in *error) when
// the pipe or the handler could not be set up; SIGTERM then keeps its default.
bool installSigTermHandler(QString* error = nullptr);
