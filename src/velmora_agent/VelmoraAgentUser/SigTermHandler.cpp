#include "SigTermHandler.h"

#include "Globals.h"
#include "VelmoraSystemTray.h"
#include "utils/Errors.h"
#include "utils/SignalPipe.h"

#include <QCoreApplication>
#include <csignal>

void sigTerm(int, void*)
{
    if (trayIcon)
        trayIcon->quit();
}

bool installSigTermHandler(QString* error)
{
    try {
        // Lives as long as the application object, so a SIGTERM after the
        // event loop has returned (during a logoff) has no effect.
        auto* pipe = new agent::SignalPipe({ SIGTERM }, QCoreApplication::instance());
        QObject::connect(pipe, &agent::SignalPipe::received, pipe,
            [](int signalNumber) { sigTerm(signalNumber, nullptr); });
        return true;
    } catch (const agent::AgentError& e) {
        if (error)
            *error = e.message();
        return false;
    }
}
