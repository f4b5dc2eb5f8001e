#include "scriptThread/ScriptExecutorThread.h"

namespace agent {

ScriptExecutorThread::ScriptExecutorThread(const QString& script)
    : m_script(script)
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void ScriptExecutorThread::run()
{
    // Placeholder until the executor lands.
}

} // namespace agent
