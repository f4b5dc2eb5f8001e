#pragma once

#include "utils/Errors.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <optional>
#include <stdexcept>

namespace agent {

// A configuration file that cannot be used; the message names file, key and value.
class ConfigError : public AgentError
{
public:
    using AgentError::AgentError;
};

// SESSION_MAX_IDLE and SESSION_MAX_TIME of one place that may set them (the
// top of the file, a [user:NAME] or a [group:NAME] section); unset keys are empty.
struct PolicyLimits
{
    std::optional<int> idle;
    std::optional<int> maxSession;
    // Seconds idle before the session is locked (SESSION_IDLE_LOCK), and
    // seconds it may stay locked (SESSION_MAX_LOCKED); 0 none.
    std::optional<int> lock = std::nullopt;
    std::optional<int> maxLocked = std::nullopt;

    bool isEmpty() const { return !idle && !maxSession && !lock && !maxLocked; }
    bool operator==(const PolicyLimits& o) const
    {
        return idle == o.idle && maxSession == o.maxSession && lock == o.lock && maxLocked == o.maxLocked;
    }
};

// The session policies a file holds: its top (everyone), and its sections
// by user and by group name.
struct PolicySections
{
    PolicyLimits everyone;
    QMap<QString, PolicyLimits> users;
    QMap<QString, PolicyLimits> groups;

    bool operator==(const PolicySections& o) const
    {
        return everyone == o.everyone && users == o.users && groups == o.groups;
    }

    // Reads a file that holds only policies (the service's policy.conf): the
    // two keys at the top and in [user:NAME] / [group:NAME] sections. Anything
    // else goes to warnings. Throws ConfigError as Config::fromFile does.
    static PolicySections fromFile(const QString& path, QStringList* warnings = nullptr);
    // The same from the file's content; path names it in errors and warnings.
    static PolicySections fromText(
        const QByteArray& text, const QString& path, QStringList* warnings = nullptr);
};

// The run's configuration: compiled-in defaults, overridden once at start-up by
// the INI file named by VELMORA_AGENT_CONFIG, else /etc/velmora-agent/agent.conf.
// Member names are the keys of the file.
struct Config
{
    QString APPLICATION_TITLE;
    QString VERSION_DISPLAY;
    QString ORGANIZATION_NAME;
    QString ORGANIZATION_DOMAIN;
    QString QT5_TRANSLATE_DIR;
    QString QT5_TRANSLATE_CONTEXT;
    bool QT5_USES_FAVICON_FILE = false;
    QString QT5_FAVICON_FILE;
    QString IMG_DIR;
    QString QT5_THEME_NAME;
    QString QT5_ICON_FILE;
    QString QT5_LOGO_FILE;
    bool TRAY_MENU_ENABLED = true;

    QString LOG_LEVEL;
    QString LOG_FILE;
    int IPC_PORT = 43910;
    QString IPC_SOCKET_DIR;
    int SESSION_MAX_IDLE = 0;
    int SESSION_MAX_TIME = 0;
    int SESSION_IDLE_LOCK = 0;
    int SESSION_MAX_LOCKED = 0;
    bool SESSION_BACKSTOP = true;
    int SESSION_BACKSTOP_GRACE = 60;
    bool SESSION_NOTIFY = false;
    QString AGENT_LOG_FILE;
    QString CONTROL_GROUP;
    QString STATE_DIR;
    int AUDIT_ROTATE_MIB = 10;
    int AUDIT_KEEP = 5;
    bool CONTROL_GROUP_SCRIPTS = false;
    // Other users may connect to the control socket, each request allowed
    // or refused by polkit (org.velmora.agent.* actions).
    bool CONTROL_POLKIT = false;
    // As written ("30m, 10m, 5m, 1m"); sessionWarnings holds the seconds,
    // longest first.
    QString SESSION_WARNINGS;
    QList<qint64> sessionWarnings;
    int SESSION_EXTEND = 0;
    // Seconds an idle inhibitor may hold off the idle end; 0 ignores
    // inhibitors. Read by the tray agent and the service alike.
    int SESSION_IDLE_INHIBIT_MAX = 14400;
    int SESSION_EXTEND_MAX = 2;
    bool TRAY_REQUIRED = true;
    QString NOLOGIN_FILE;
    QString METRICS_FILE;
    // The account besides root that may own METRICS_FILE's folder (the node
    // exporter's, whose package owns its textfile folder).
    QString METRICS_FILE_OWNER;

    // What the file sets for whom: the top-level SESSION_MAX_IDLE and
    // SESSION_MAX_TIME when written there, and the [user:NAME] and
    // [group:NAME] sections.
    PolicySections policies;

    // The compiled-in defaults, with data paths resolved next to the program
    // (an installed tree or the build tree, which share one layout).
    static Config defaults();

    // Defaults overridden by the file at path. Unknown keys are appended to
    // warnings. Throws ConfigError on a value that cannot be read or a file
    // that cannot be opened.
    static Config fromFile(const QString& path, QStringList* warnings = nullptr);

    // The file this run reads and whether its absence is an error.
    static QString configPath(bool* mustExist = nullptr);

    // Every key, in the order of the reference documentation.
    static QStringList keys();
    // A key's current value rendered as the file would hold it.
    QString valueText(const QString& key) const;

    // AGENT_LOG_FILE for one account: "%u" becomes the user name, "%h" the
    // home folder, "%%" a single "%". Empty when the key is empty.
    QString agentLogFile(const QString& userName, const QString& homeDir) const;
    // The same for the account of the process's effective uid.
    QString agentLogFileOfThisUser() const;
};

// The run's configuration. Valid after loadConfigOrExit() (or setConfig() in tests).
const Config& config();

// Loads the run's configuration once. On failure writes one line to standard
// error and ends the process with status 1; unknown keys are warned about there.
void loadConfigOrExit();

// Replaces the run's configuration (tests, tools).
void setConfig(const Config& config);

} // namespace agent
