#pragma once

#include <QString>
#include <QThread>

namespace agent {

// Runs one script in the user's session on a thread of its own and deletes
// itself when the script has finished. Nobody waits for it.
class ScriptExecutorThread : public QThread
{
    Q_OBJECT

public:
    explicit ScriptExecutorThread(const QString& script);

protected:
    void run() override;

private:
    QString m_script;
};

} // namespace agent
