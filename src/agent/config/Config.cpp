/*
 * Reads the agent's settings from a "KEY = value" file over built-in defaults and keeps the result
 * in one process-wide object behind config(). loadConfigOrExit() picks the path;
 * Config::fromFile() then has readIni() split the file and sends each entry either to
 * readSectionEntry(), for per-user and per-group limits, or through the kFields table to
 * applyValue(). A bad value throws ConfigError and ends the load, while an unknown key only adds a
 * warning. PolicySections::fromText() follows the same path but returns the policies alone and
 * leaves the process-wide object untouched.
 */
#include "config/Config.h"

#include "log/Logger.h"
#include "utils/Accounts.h"
#include "utils/Durations.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace agent {
namespace {

    // Filled during static initialization, before main(), so config() already returns the defaults
    // when loadConfigOrExit() has not run yet. This is also why nothing reached from defaults()
    // may rely on an application object.
    Config g_config = Config::defaults();

    const char* const kDefaultConfigFile = VELMORA_SYSCONF_DIR "/velmora-agent/agent.conf";

    // Folder of the running program, read from the kernel: there is no
    // application object yet when the configuration loads.
    QString programDir()
    {
        char buf[4096];
        // readlink() does not terminate the text it writes, so the length n is passed on
        // explicitly. An error or an empty result gives an empty string, which dataDir() takes as
        // "unknown" and answers with the install prefix.
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0)
            return QString();
        return QFileInfo(QString::fromLocal8Bit(buf, int(n))).absolutePath();
    }

    // <prefix>/share/velmora-agent, found next to the program when it runs from an
    // installed tree or from the build tree (both keep bin/ beside share/).
    QString dataDir()
    {
        const QString relative = QStringLiteral("/../" VELMORA_DATA_SUBDIR);
        // A program in /opt/x/bin is tried as /opt/x/bin/../ plus VELMORA_DATA_SUBDIR, and
        // cleanPath() then removes the "bin/.." part. The folder must exist at this moment;
        // otherwise the compiled-in prefix is returned without checking that it exists.
        const QString dir = programDir();
        if (!dir.isEmpty() && QFileInfo(dir + relative).isDir())
            return QDir::cleanPath(dir + relative);
        return QStringLiteral(VELMORA_INSTALL_PREFIX "/" VELMORA_DATA_SUBDIR);
    }

    QString badValue(const QString& path, const QString& key, const QString& value, const char* expected)
    {
        // The four texts go into a single arg() call, which substitutes them in one pass. Chained
        // calls would also replace a "%4" that happened to stand inside the user's own value.
        return QStringLiteral("%1: %2 = \"%3\": %4").arg(path, key, value, QString::fromLatin1(expected));
    }

    // The return value means something only when *ok is true: unrecognized text also returns
    // false, so the caller has to test ok to tell it from a real "no". Case and outer spaces do
    // not matter, so " Yes " is true.
    bool parseBool(const QString& text, bool* ok)
    {
        const QString v = text.trimmed().toLower();
        *ok = true;
        if (v == QLatin1String("true") || v == QLatin1String("yes") || v == QLatin1String("on")
            || v == QLatin1String("1"))
            return true;
        if (v == QLatin1String("false") || v == QLatin1String("no") || v == QLatin1String("off")
            || v == QLatin1String("0"))
            return false;
        *ok = false;
        return false;
    }

    // One "KEY = value" entry of the file, in file order.
    struct Entry
    {
        QString key;
        QString value;
    };

    // Reads the INI file as plain text: "KEY = value" lines, "#" or ";"
    // comments, an optional [General] header (keys under other sections come back
    // as "Section/KEY"). Values are taken as written, a surrounding pair of double
    // quotes removed; nothing in them is interpreted (QSettings would deserialize
    // "@Variant(...)" values, letting a few bytes allocate gigabytes).
    QList<Entry> readIni(QIODevice& file, const QString& path)
    {
        // Duplicates are kept in file order rather than merged here. The readers apply entries one
        // after the other, so the last one for a key wins.
        QList<Entry> entries;
        QString section;
        int lineNumber = 0;
        while (!file.atEnd()) {
            // Counted before blank lines and comments are skipped, so the number in the error
            // message matches what an editor shows.
            ++lineNumber;
            const QString line = QString::fromUtf8(file.readLine()).trimmed();
            // A comment is recognized only at the start of a line; a "#" after a value remains
            // part of that value.
            if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
                continue;
            if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
                section = line.mid(1, line.size() - 2).trimmed();
                // Clearing the section makes keys under [General] come back bare, exactly like
                // keys written above the first header, so both match the names in kFields.
                if (section == QLatin1String("General"))
                    section.clear();
                continue;
            }
            // The first "=" splits the line, so a value may contain more of them: "A = b=c" gives
            // key "A" and value "b=c". The test below refuses both a line without "=" (-1) and one
            // with nothing before it (0).
            const int eq = line.indexOf(QLatin1Char('='));
            if (eq <= 0)
                throw ConfigError(QStringLiteral("%1: line %2 is not \"KEY = value\"")
                                      .arg(path)
                                      .arg(lineNumber)
                                      .toStdString());
            QString value = line.mid(eq + 1).trimmed();
            // Trimming comes before the quotes are removed, so spaces inside them survive. The
            // size test keeps a lone quote character from counting as both the opening and the
            // closing one.
            if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
                value = value.mid(1, value.size() - 2);
            const QString key = line.left(eq).trimmed();
            entries.append({ section.isEmpty() ? key : section + QLatin1Char('/') + key, value });
        }
        return entries;
    }

    QList<Entry> readIni(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw ConfigError(
                QStringLiteral("%1: cannot read the configuration file").arg(path).toStdString());
        return readIni(file, path);
    }

} // namespace

Config Config::defaults()
{
    Config c;
    // Looked up once, so the translation, icon and image folders below all lie under the same data
    // folder.
    const QString data = dataDir();
    c.APPLICATION_TITLE = QStringLiteral("Velmora Agent");
    c.VERSION_DISPLAY = QStringLiteral(VELMORA_VERSION);
    c.ORGANIZATION_NAME = QStringLiteral("Velmora");
    c.ORGANIZATION_DOMAIN = QStringLiteral("velmora.org");
    c.QT5_TRANSLATE_DIR = data + QStringLiteral("/translations");
    c.QT5_TRANSLATE_CONTEXT = QStringLiteral("velmora_agent");
    c.QT5_USES_FAVICON_FILE = false;
    c.QT5_FAVICON_FILE = data + QStringLiteral("/favicon.png");
    c.IMG_DIR = data + QStringLiteral("/img");
    c.QT5_THEME_NAME = QStringLiteral("velmora");
    c.QT5_ICON_FILE = QStringLiteral("velmora-agent");
    c.QT5_LOGO_FILE = QStringLiteral("velmora-logo");
    c.TRAY_MENU_ENABLED = true;
    c.LOG_LEVEL = QStringLiteral("info");
    c.LOG_FILE = QString();
    c.IPC_PORT = 43910;
    c.IPC_SOCKET_DIR = QStringLiteral("/run/velmora-agent");
    c.SESSION_MAX_IDLE = 0;
    c.SESSION_MAX_TIME = 0;
    c.SESSION_IDLE_LOCK = 0;
    c.SESSION_MAX_LOCKED = 0;
    c.SESSION_BACKSTOP = true;
    c.SESSION_BACKSTOP_GRACE = 60;
    c.SESSION_NOTIFY = false;
    c.AGENT_LOG_FILE = QString();
    c.CONTROL_GROUP = QString();
    c.STATE_DIR = QStringLiteral("/var/lib/velmora-agent");
    c.AUDIT_ROTATE_MIB = 10;
    c.AUDIT_KEEP = 5;
    c.CONTROL_GROUP_SCRIPTS = false;
    c.CONTROL_POLKIT = false;
    // The text and the parsed list describe the same setting and have to change together:
    // valueText() renders the text, while sessionWarnings holds the seconds.
    c.SESSION_WARNINGS = QStringLiteral("300");
    c.sessionWarnings = { 300 };
    c.SESSION_EXTEND = 0;
    c.SESSION_EXTEND_MAX = 2;
    c.SESSION_IDLE_INHIBIT_MAX = 14400;
    c.TRAY_REQUIRED = true;
    c.NOLOGIN_FILE = QStringLiteral("/run/nologin");
    c.METRICS_FILE = QString();
    c.METRICS_FILE_OWNER = QStringLiteral("prometheus");
    return c;
}

namespace {

    // One table drives reading and rendering, so a key cannot be known to one and
    // not the other.
    enum class Kind { Text, Bool, Seconds, PositiveSeconds, Count, Port, Level, Durations };
    // Describes how one key is stored. Exactly one of the three member pointers is set, and kind
    // decides which one applyValue() and valueText() follow without a null check, so a row whose
    // kind and pointer disagree would dereference null. Text, Level and Durations use text, Bool
    // uses flag, and the remaining kinds use number.
    struct Field
    {
        const char* key;
        Kind kind;
        QString Config::*text;
        bool Config::*flag;
        int Config::*number;
    };

    // The order of the rows is the order in which keys() lists the names. A new key needs a row
    // here and a starting value in defaults().
    const Field kFields[] = {
        { "APPLICATION_TITLE", Kind::Text, &Config::APPLICATION_TITLE, nullptr, nullptr },
        { "VERSION_DISPLAY", Kind::Text, &Config::VERSION_DISPLAY, nullptr, nullptr },
        { "ORGANIZATION_NAME", Kind::Text, &Config::ORGANIZATION_NAME, nullptr, nullptr },
        { "ORGANIZATION_DOMAIN", Kind::Text, &Config::ORGANIZATION_DOMAIN, nullptr, nullptr },
        { "QT5_TRANSLATE_DIR", Kind::Text, &Config::QT5_TRANSLATE_DIR, nullptr, nullptr },
        { "QT5_TRANSLATE_CONTEXT", Kind::Text, &Config::QT5_TRANSLATE_CONTEXT, nullptr, nullptr },
        { "QT5_USES_FAVICON_FILE", Kind::Bool, nullptr, &Config::QT5_USES_FAVICON_FILE, nullptr },
        { "QT5_FAVICON_FILE", Kind::Text, &Config::QT5_FAVICON_FILE, nullptr, nullptr },
        { "IMG_DIR", Kind::Text, &Config::IMG_DIR, nullptr, nullptr },
        { "QT5_THEME_NAME", Kind::Text, &Config::QT5_THEME_NAME, nullptr, nullptr },
        { "QT5_ICON_FILE", Kind::Text, &Config::QT5_ICON_FILE, nullptr, nullptr },
        { "QT5_LOGO_FILE", Kind::Text, &Config::QT5_LOGO_FILE, nullptr, nullptr },
        { "TRAY_MENU_ENABLED", Kind::Bool, nullptr, &Config::TRAY_MENU_ENABLED, nullptr },
        { "LOG_LEVEL", Kind::Level, &Config::LOG_LEVEL, nullptr, nullptr },
        { "LOG_FILE", Kind::Text, &Config::LOG_FILE, nullptr, nullptr },
        { "IPC_PORT", Kind::Port, nullptr, nullptr, &Config::IPC_PORT },
        { "IPC_SOCKET_DIR", Kind::Text, &Config::IPC_SOCKET_DIR, nullptr, nullptr },
        { "SESSION_MAX_IDLE", Kind::Seconds, nullptr, nullptr, &Config::SESSION_MAX_IDLE },
        { "SESSION_MAX_TIME", Kind::Seconds, nullptr, nullptr, &Config::SESSION_MAX_TIME },
        { "SESSION_BACKSTOP", Kind::Bool, nullptr, &Config::SESSION_BACKSTOP, nullptr },
        { "SESSION_BACKSTOP_GRACE", Kind::PositiveSeconds, nullptr, nullptr,
            &Config::SESSION_BACKSTOP_GRACE },
        { "SESSION_NOTIFY", Kind::Bool, nullptr, &Config::SESSION_NOTIFY, nullptr },
        { "AGENT_LOG_FILE", Kind::Text, &Config::AGENT_LOG_FILE, nullptr, nullptr },
        { "CONTROL_GROUP", Kind::Text, &Config::CONTROL_GROUP, nullptr, nullptr },
        { "STATE_DIR", Kind::Text, &Config::STATE_DIR, nullptr, nullptr },
        { "AUDIT_ROTATE_MIB", Kind::Count, nullptr, nullptr, &Config::AUDIT_ROTATE_MIB },
        { "AUDIT_KEEP", Kind::Count, nullptr, nullptr, &Config::AUDIT_KEEP },
        { "CONTROL_GROUP_SCRIPTS", Kind::Bool, nullptr, &Config::CONTROL_GROUP_SCRIPTS, nullptr },
        { "CONTROL_POLKIT", Kind::Bool, nullptr, &Config::CONTROL_POLKIT, nullptr },
        { "SESSION_WARNINGS", Kind::Durations, &Config::SESSION_WARNINGS, nullptr, nullptr },
        { "SESSION_EXTEND", Kind::Seconds, nullptr, nullptr, &Config::SESSION_EXTEND },
        { "SESSION_EXTEND_MAX", Kind::Count, nullptr, nullptr, &Config::SESSION_EXTEND_MAX },
        { "SESSION_IDLE_INHIBIT_MAX", Kind::Seconds, nullptr, nullptr, &Config::SESSION_IDLE_INHIBIT_MAX },
        { "SESSION_IDLE_LOCK", Kind::Seconds, nullptr, nullptr, &Config::SESSION_IDLE_LOCK },
        { "SESSION_MAX_LOCKED", Kind::Seconds, nullptr, nullptr, &Config::SESSION_MAX_LOCKED },
        { "TRAY_REQUIRED", Kind::Bool, nullptr, &Config::TRAY_REQUIRED, nullptr },
        { "NOLOGIN_FILE", Kind::Text, &Config::NOLOGIN_FILE, nullptr, nullptr },
        { "METRICS_FILE", Kind::Text, &Config::METRICS_FILE, nullptr, nullptr },
        { "METRICS_FILE_OWNER", Kind::Text, &Config::METRICS_FILE_OWNER, nullptr, nullptr },
    };

    // Matches the full name, case included. An entry from a named section arrives as "Section/KEY"
    // and so finds no row, which is how keys in unsupported sections end up as unknown-key
    // warnings.
    const Field* findField(const QString& key)
    {
        for (const Field& f : kFields) {
            if (key == QLatin1String(f.key))
                return &f;
        }
        return nullptr;
    }

    // Converts value by the field's kind and stores it in c, or throws ConfigError naming the
    // file, the key and the text. Bool writes its field before the check, so after a throw c must
    // be dropped; the callers work on a local Config that goes away with the exception.
    void applyValue(Config& c, const Field& f, const QString& path, const QString& key, const QString& value)
    {
        bool ok = true;
        switch (f.kind) {
        case Kind::Text:
            c.*f.text = value;
            return;
        case Kind::Bool:
            c.*f.flag = parseBool(value, &ok);
            if (!ok)
                throw ConfigError(
                    badValue(path, key, value, "not a truth value (true/false, yes/no, on/off, 1/0)")
                        .toStdString());
            return;
        case Kind::Seconds:
        case Kind::PositiveSeconds: {
            // The least value also picks the error text. SESSION_BACKSTOP_GRACE = 0 is refused
            // because its least is 1, whereas SESSION_EXTEND = 0 passes. A unit is not accepted
            // here: "5m" fails the conversion.
            const long long least = f.kind == Kind::PositiveSeconds ? 1 : 0;
            // Parsed as 64 bits and compared with the largest int before narrowing, so 2147483648
            // is refused instead of wrapping to a negative number.
            const long long n = value.trimmed().toLongLong(&ok);
            if (!ok || n < least || n > 0x7fffffff)
                throw ConfigError(badValue(path, key, value,
                    least ? "not a whole number of seconds, at least 1" : "not a whole number of seconds")
                                      .toStdString());
            c.*f.number = int(n);
            return;
        }
        case Kind::Count: {
            const long long n = value.trimmed().toLongLong(&ok);
            if (!ok || n < 0 || n > 0x7fffffff)
                throw ConfigError(badValue(path, key, value, "not a whole number").toStdString());
            c.*f.number = int(n);
            return;
        }
        case Kind::Durations: {
            // Parsed before anything is stored, so the text and the list in sessionWarnings are
            // replaced together or not at all.
            const std::optional<QList<qint64>> stages = parseDurationList(value);
            if (!stages)
                throw ConfigError(
                    badValue(path, key, value, "not a list of durations (e.g. 30m, 10m, 5m, 1m; s, m, h)")
                        .toStdString());
            c.*f.text = value.trimmed();
            c.sessionWarnings = *stages;
            return;
        }
        case Kind::Port: {
            const int n = value.trimmed().toInt(&ok);
            if (!ok || n < 1 || n > 65535)
                throw ConfigError(badValue(path, key, value, "not a port number (1-65535)").toStdString());
            c.*f.number = n;
            return;
        }
        case Kind::Level: {
            // The lowercase form is what gets stored, so "INFO" in the file reads back as "info".
            const QString v = value.trimmed().toLower();
            if (v != QLatin1String("debug") && v != QLatin1String("info") && v != QLatin1String("warning")
                && v != QLatin1String("error"))
                throw ConfigError(badValue(path, key, value, "not a log level (debug, info, warning, error)")
                                      .toStdString());
            c.*f.text = v;
            return;
        }
        }
    }

} // namespace

QStringList Config::keys()
{
    QStringList all;
    for (const Field& f : kFields)
        all.append(QLatin1String(f.key));
    return all;
}

// Renders the value in effect, not the text of the file: a Bool written "yes" comes back as
// "true", and a count written "007" as "7". An unknown key gives an empty string, which looks the
// same as a known key whose text is empty.
QString Config::valueText(const QString& key) const
{
    const Field* f = findField(key);
    if (!f)
        return QString();
    switch (f->kind) {
    case Kind::Text:
    case Kind::Level:
    case Kind::Durations:
        return this->*f->text;
    case Kind::Bool:
        return this->*f->flag ? QStringLiteral("true") : QStringLiteral("false");
    case Kind::Seconds:
    case Kind::PositiveSeconds:
    case Kind::Count:
    case Kind::Port:
        return QString::number(this->*f->number);
    }
    return QString();
}

QString Config::agentLogFileOfThisUser() const
{
    if (AGENT_LOG_FILE.isEmpty())
        return QString();
    // Stays empty both when the lookup fails and when it finds no account; only the failure is
    // logged. Either way the numeric uid then replaces the name and $HOME the home folder, so a
    // pattern "%h/%u.log" with uid 1000 and HOME=/home/a gives "/home/a/1000.log".
    std::optional<accounts::User> user;
    try {
        user = accounts::userById(::geteuid());
    } catch (const accounts::AccountError& e) {
        logger.warn(
            QStringLiteral("AGENT_LOG_FILE: {}; the uid and $HOME stand in for the account"), e.message());
    }
    if (!user)
        return agentLogFile(QString::number(::geteuid()), QString::fromLocal8Bit(qgetenv("HOME")));
    return agentLogFile(user->name, user->home);
}

// Expands %u, %h and %% in one pass from left to right, and inserted names are not scanned again.
// For user "ann", "/log/%u-5%%.log" becomes "/log/ann-5%.log". An unknown pair such as "%x" and a
// single "%" at the end are kept as written.
QString Config::agentLogFile(const QString& userName, const QString& homeDir) const
{
    QString out;
    const QString& pattern = AGENT_LOG_FILE;
    for (int i = 0; i < pattern.size(); ++i) {
        const QChar ch = pattern.at(i);
        if (ch != QLatin1Char('%') || i + 1 == pattern.size()) {
            out.append(ch);
            continue;
        }
        // Stepping i here consumes the second character of the pair. Without it, the second "%" of
        // "%%u" would start a new pair and expand the user name instead of leaving "%u".
        const QChar next = pattern.at(++i);
        if (next == QLatin1Char('u'))
            out.append(userName);
        else if (next == QLatin1Char('h'))
            out.append(homeDir);
        else if (next == QLatin1Char('%'))
            out.append(QLatin1Char('%'));
        else
            out.append(ch).append(next);
    }
    return out;
}

namespace {

    // Separates a missing file from one that cannot be read, so the message fits the cause. The
    // callers still check open() afterwards, since the file can change in between.
    void checkReadable(const QString& path)
    {
        QFileInfo info(path);
        if (!info.exists())
            throw ConfigError(QStringLiteral("%1: no such configuration file").arg(path).toStdString());
        if (!info.isFile() || !info.isReadable())
            throw ConfigError(
                QStringLiteral("%1: cannot read the configuration file").arg(path).toStdString());
    }

    // Entries of [user:NAME] and [group:NAME] come from readIni as
    // "user:NAME/KEY". Returns false when the entry is not in such a section;
    // an unknown key there is warned about, a bad value throws.
    // The keys a policy holds, at the top of a file and in its sections.
    struct PolicyKey
    {
        const char* key;
        std::optional<int> PolicyLimits::*limit;
        int Config::*config;
    };
    // Each row ties one key to the optional limit in a policy and to the plain int in Config.
    // Every key here must also be in kFields, because a top-level entry is first parsed into the
    // int and then copied to policies.everyone.
    const PolicyKey kPolicyKeys[] = {
        { "SESSION_MAX_IDLE", &PolicyLimits::idle, &Config::SESSION_MAX_IDLE },
        { "SESSION_MAX_TIME", &PolicyLimits::maxSession, &Config::SESSION_MAX_TIME },
        { "SESSION_IDLE_LOCK", &PolicyLimits::lock, &Config::SESSION_IDLE_LOCK },
        { "SESSION_MAX_LOCKED", &PolicyLimits::maxLocked, &Config::SESSION_MAX_LOCKED },
    };

    const PolicyKey* findPolicyKey(const QString& key)
    {
        for (const PolicyKey& policyKey : kPolicyKeys) {
            if (key == QLatin1String(policyKey.key))
                return &policyKey;
        }
        return nullptr;
    }

    // A true result means the entry is dealt with, even if it was only warned about; false hands
    // it back to the caller, which looks it up as a top-level key. A section such as "[user:]"
    // with no name also returns false.
    bool readSectionEntry(
        PolicySections& policies, const QString& path, const Entry& entry, QStringList* warnings)
    {
        // The last slash is the separator, so a section name may contain slashes itself:
        // "user:a/b/SESSION_MAX_IDLE" is the key SESSION_MAX_IDLE for user "a/b".
        const int slash = entry.key.lastIndexOf(QLatin1Char('/'));
        if (slash < 0)
            return false;
        const QString section = entry.key.left(slash);
        const QString key = entry.key.mid(slash + 1);
        QMap<QString, PolicyLimits>* byName = nullptr;
        QString name;
        if (section.startsWith(QLatin1String("user:"))) {
            byName = &policies.users;
            name = section.mid(5).trimmed();
        } else if (section.startsWith(QLatin1String("group:"))) {
            byName = &policies.groups;
            name = section.mid(6).trimmed();
        }
        if (!byName || name.isEmpty())
            return false;
        const PolicyKey* policyKey = findPolicyKey(key);
        if (!policyKey) {
            if (warnings)
                warnings->append(
                    QStringLiteral("%1: unknown key %2 in section [%3] ignored").arg(path, key, section));
            return true;
        }
        bool ok = false;
        const long long n = entry.value.trimmed().toLongLong(&ok);
        if (!ok || n < 0 || n > 0x7fffffff)
            throw ConfigError(QStringLiteral("%1: [%2] %3 = \"%4\": not a whole number of seconds")
                                  .arg(path, section, key, entry.value)
                                  .toStdString());
        // Reached only after the number has passed, so a bad value never creates an entry.
        // operator[] adds the name on first use and finds it again later, which merges repeated
        // sections for one name. A limit of 0 is stored as a set value, distinct from one that was
        // not given.
        PolicyLimits& limits = (*byName)[name];
        limits.*policyKey->limit = int(n);
        return true;
    }

} // namespace

Config Config::fromFile(const QString& path, QStringList* warnings)
{
    Config c = defaults();
    checkReadable(path);
    for (const Entry& entry : readIni(path)) {
        if (readSectionEntry(c.policies, path, entry, warnings))
            continue;
        const Field* f = findField(entry.key);
        if (!f) {
            if (warnings)
                warnings->append(QStringLiteral("%1: unknown key %2 ignored").arg(path, entry.key));
            continue;
        }
        applyValue(c, *f, path, entry.key, entry.value);
        // Only keys present in the file reach this copy, so a limit that merely has its default in
        // Config is not recorded here as one the file set for everyone.
        if (const PolicyKey* policyKey = findPolicyKey(entry.key))
            c.policies.everyone.*policyKey->limit = c.*policyKey->config;
    }
    return c;
}

PolicySections PolicySections::fromFile(const QString& path, QStringList* warnings)
{
    checkReadable(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ConfigError(QStringLiteral("%1: cannot read the configuration file").arg(path).toStdString());
    return fromText(file.readAll(), path, warnings);
}

// The path serves the messages only; the content comes from text. The local Config is scratch
// space that lets applyValue() check the top-level limits with the same rules as a full load.
PolicySections PolicySections::fromText(const QByteArray& text, const QString& path, QStringList* warnings)
{
    Config c = Config::defaults();
    QBuffer buffer;
    buffer.setData(text);
    buffer.open(QIODevice::ReadOnly);
    for (const Entry& entry : readIni(buffer, path)) {
        if (readSectionEntry(c.policies, path, entry, warnings))
            continue;
        const Field* f = findField(entry.key);
        const PolicyKey* policyKey = findPolicyKey(entry.key);
        // Both lookups must succeed, so an ordinary setting such as LOG_LEVEL is warned about and
        // skipped here, without its value being checked.
        if (!f || !policyKey) {
            if (warnings)
                warnings->append(QStringLiteral("%1: unknown key %2 ignored").arg(path, entry.key));
            continue;
        }
        applyValue(c, *f, path, entry.key, entry.value);
        c.policies.everyone.*policyKey->limit = c.*policyKey->config;
    }
    return c.policies;
}

// A variable that is set but empty counts as unset. mustExist may be null; it reports whether the
// path was chosen through the environment, which decides in loadConfigOrExit() if a missing file
// is an error.
QString Config::configPath(bool* mustExist)
{
    const QByteArray env = qgetenv("VELMORA_AGENT_CONFIG");
    if (mustExist)
        *mustExist = !env.isEmpty();
    return env.isEmpty() ? QString::fromLocal8Bit(kDefaultConfigFile) : QString::fromLocal8Bit(env);
}

// The reference is to the process-wide object itself, which setConfig() and loadConfigOrExit()
// assign in place, so a caller holding it sees the new values after a change.
const Config& config()
{
    return g_config;
}

// Replaces every field, the policies included, and validates nothing itself.
void setConfig(const Config& config)
{
    g_config = config;
}

void loadConfigOrExit()
{
    bool mustExist = false;
    const QString path = Config::configPath(&mustExist);
    // A missing default file simply means the defaults. A missing file named by the environment
    // goes on to fromFile(), whose ConfigError ends the process with status 1.
    if (!mustExist && !QFileInfo::exists(path)) {
        g_config = Config::defaults();
        return;
    }
    try {
        QStringList warnings;
        g_config = Config::fromFile(path, &warnings);
        // Printed only after a complete load; if fromFile() throws, the warnings collected so far
        // are dropped and just the error is shown.
        for (const QString& w : warnings)
            std::fprintf(stderr, "warning: %s\n", qPrintable(w));
    } catch (const ConfigError& e) {
        std::fprintf(stderr, "configuration error: %s\n", e.what());
        std::fflush(stderr);
        std::exit(1);
    }
}

} // namespace agent
