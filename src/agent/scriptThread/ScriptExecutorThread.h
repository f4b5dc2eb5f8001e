#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QThread>

namespace agent {

// Runs one script in the user's session on a thread of its own and deletes
// itself when the script has finished. Nobody waits for it.
//
// A script starting with "#!" runs with the interpreter named there (path and
// at most one argument, read the way the kernel reads them), anything else
// with /bin/sh. The text goes to the interpreter in a private temporary file,
// never through a command line, and the file is removed once the script has
// ended. The exit status is logged, the output at debug level, the text never.
class ScriptExecutorThread : public QThread
{
    Q_OBJECT

public:
    explicit ScriptExecutorThread(const QString& script);

    // The program and arguments that run a script whose file is scriptPath;
    // empty when its "#!" line names no interpreter.
    static QList<QByteArray> commandFor(const QByteArray& script, const QByteArray& scriptPath);

protected:
    void run() override;

private:
    QString m_script;
    // Taken on the creating thread: the environment, the folder the script
    // runs in and the folders its temporary file may go to, in order.
    QList<QByteArray> m_environment;
    QByteArray m_workDir;
    QList<QByteArray> m_tempBases;
};

} // namespace agent
