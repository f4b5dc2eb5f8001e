#include "MessagesProcessor.h"

#include "ipc/ClientIPC.h"

MessagesProcessor::MessagesProcessor() = default;
MessagesProcessor::~MessagesProcessor() = default;

void MessagesProcessor::stop()
{
    running = false;
}

bool MessagesProcessor::isAlive() const
{
    return ipc != nullptr;
}

void MessagesProcessor::requestInformation()
{
}

void MessagesProcessor::sendLogin(const QString&)
{
}

void MessagesProcessor::sendLogout(const QString&)
{
}

void MessagesProcessor::run()
{
}
