/*
 * Builds the folder and its configuration file, then loads that file back through agent::Config,
 * so the test process and the programs it starts work from the same text.
 */
#include "TestConfig.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

TestConfig::TestConfig(const QStringList& extraLines)
{
    QDir(m_dir.path()).mkpath(QStringLiteral("sock"));
    QDir(m_dir.path()).mkpath(QStringLiteral("state"));
    QFile file(path());
    if (file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        QTextStream out(&file);
        out << "IPC_SOCKET_DIR = " << socketDir() << "\n";
        out << "STATE_DIR = " << stateDir() << "\n";
        out << "LOG_LEVEL = debug\n";
        for (const QString& line : extraLines)
            out << line << "\n";
    }
    // The stream has gone out of scope and flushed by now, so the file is complete before
    // fromFile() reads it.
    file.close();
    qputenv("VELMORA_AGENT_CONFIG", QFile::encodeName(path()));
    m_config = agent::Config::fromFile(path());
    agent::setConfig(m_config);
}

QString TestConfig::path() const
{
    return m_dir.path() + QStringLiteral("/agent.conf");
}

QString TestConfig::socketDir() const
{
    return m_dir.path() + QStringLiteral("/sock");
}

QString TestConfig::stateDir() const
{
    return m_dir.path() + QStringLiteral("/state");
}
