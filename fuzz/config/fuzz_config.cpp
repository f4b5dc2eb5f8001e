// Feeds arbitrary bytes to the configuration reader: it must either produce a
// configuration or throw ConfigError, never crash.
#include "config/Config.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("agent.conf"));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        f.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    try {
        QStringList warnings;
        const agent::Config c = agent::Config::fromFile(path, &warnings);
        for (const QString& key : agent::Config::keys())
            (void)c.valueText(key);
    } catch (const agent::ConfigError&) { }
    return 0;
}
