#pragma once

#include "config/Config.h"

#include <QString>
#include <QTemporaryDir>

// A private folder with a configuration file for one test: sockets go into
// the folder, so tests never touch /run. Also installs the configuration in
// this process (agent::setConfig) and exports VELMORA_AGENT_CONFIG so that
// programs started by the test read the same file.
class TestConfig
{
public:
    // extraLines: "KEY = value" lines appended after the defaults written here.
    explicit TestConfig(const QStringList& extraLines = {});

    QString dir() const { return m_dir.path(); }
    QString path() const;
    QString socketDir() const;
    // STATE_DIR: the service's policy.conf goes here.
    QString stateDir() const;
    const agent::Config& config() const { return m_config; }

private:
    QTemporaryDir m_dir;
    agent::Config m_config;
};
