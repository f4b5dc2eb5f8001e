#include "scriptThread/ScriptExecutorThread.h"

#include "log/Logger.h"
#include "scriptThread/ScriptProcess.h"
#include "utils/Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdlib.h>
#include <unistd.h>

extern char** environ;

namespace agent {
namespace {

    bool isBlank(char c)
    {
        return c == ' ' || c == '\t';
    }

    // A folder only the user can enter (mkdtemp makes it 0700) holding the script
    // as an executable file; both go away with this object.
    class PrivateScriptFile
    {
    public:
        PrivateScriptFile(const QByteArray& base, const QByteArray& content)
        {
            QByteArray templ = base + "/velmora-script-XXXXXX";
            if (!::mkdtemp(templ.data())) {
                m_error = errnoText(errno);
                return;
            }
            m_dir = templ;
            const QByteArray path = m_dir + "/script";
            const int fd
                = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
            if (fd < 0) {
                m_error = errnoText(errno);
                return;
            }
            m_path = path;
            const char* p = content.constData();
            size_t left = size_t(content.size());
            while (left > 0) {
                const ssize_t n = ::write(fd, p, left);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    m_error = errnoText(n < 0 ? errno : EIO);
                    break;
                }
                p += n;
                left -= size_t(n);
            }
            if (::close(fd) != 0 && m_error.isEmpty())
                m_error = errnoText(errno);
        }

        ~PrivateScriptFile() { remove(); }

        void remove()
        {
            if (!m_path.isEmpty())
                ::unlink(m_path.constData());
            if (!m_dir.isEmpty())
                ::rmdir(m_dir.constData());
            m_path.clear();
            m_dir.clear();
        }

        PrivateScriptFile(const PrivateScriptFile&) = delete;
        PrivateScriptFile& operator=(const PrivateScriptFile&) = delete;

        bool ok() const { return m_error.isEmpty(); }
        QString error() const { return m_error; }
        QByteArray path() const { return m_path; }

    private:
        QByteArray m_dir;
        QByteArray m_path;
        QString m_error;
    };

} // namespace

ScriptExecutorThread::ScriptExecutorThread(const QString& script)
    : m_script(script)
{
    setObjectName(QStringLiteral("ScriptExecutor"));
    for (char** e = environ; e && *e; ++e)
        m_environment.append(QByteArray(*e));

    const QString home = QDir::homePath();
    m_workDir = QFile::encodeName(QFileInfo(home).isDir() ? home : QDir::rootPath());

    // The user's runtime folder is private and on tmpfs; the temporary folder
    // is the fallback (the script's own folder is private either way).
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        m_tempBases.append(QFile::encodeName(runtime));
    m_tempBases.append(QFile::encodeName(QDir::tempPath()));

    // The thread object lives on the creating thread, so this runs there once
    // the script is over.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

QList<QByteArray> ScriptExecutorThread::commandFor(const QByteArray& script, const QByteArray& scriptPath)
{
    if (!script.startsWith("#!"))
        return { QByteArrayLiteral("/bin/sh"), scriptPath };

    // As the kernel reads it: the interpreter runs to the first blank, the rest
    // of the line without its outer blanks is one argument.
    int end = script.indexOf('\n');
    if (end < 0)
        end = script.size();
    int i = 2;
    while (i < end && isBlank(script.at(i)))
        ++i;
    const int interpStart = i;
    while (i < end && !isBlank(script.at(i)) && script.at(i) != '\0')
        ++i;
    const QByteArray interpreter = script.mid(interpStart, i - interpStart);
    if (interpreter.isEmpty())
        return {};
    while (i < end && isBlank(script.at(i)))
        ++i;
    int argEnd = end;
    while (argEnd > i && isBlank(script.at(argEnd - 1)))
        --argEnd;
    QByteArray argument = script.mid(i, argEnd - i);
    const int nul = argument.indexOf('\0');
    if (nul >= 0)
        argument.truncate(nul);

    QList<QByteArray> command { interpreter };
    if (!argument.isEmpty())
        command.append(argument);
    command.append(scriptPath);
    return command;
}

void ScriptExecutorThread::run()
{
    const QByteArray text = m_script.toUtf8();
    std::optional<PrivateScriptFile> file;
    QString error;
    for (const QByteArray& base : qAsConst(m_tempBases)) {
        file.emplace(base, text);
        if (file->ok())
            break;
        error = file->error();
        file.reset();
    }
    if (!file) {
        logger.warn(QStringLiteral("Script could not be written to a temporary file: {}"), error);
        return;
    }
    QList<QByteArray> command = commandFor(text, file->path());
    if (command.isEmpty()) {
        logger.warn(QStringLiteral("Script not run: its \"#!\" line names no interpreter"));
        return;
    }
    // A relative interpreter is taken from the folder the script runs in, as
    // the kernel would; nothing searches PATH.
    if (!command.first().startsWith('/'))
        command.first() = m_workDir + '/' + command.first();

    // The file goes as soon as the script has ended, even while programs it
    // started in the background still hold its output open.
    runScript(command, m_environment, m_workDir, [&file] { file->remove(); });
}

} // namespace agent
