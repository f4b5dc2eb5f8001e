#include "records/MetricsFile.h"

#include "log/Logger.h"
#include "utils/Errors.h"

#include <unistd.h>

namespace agent::linux_platform {

namespace {

    StateFile::Options folderRule(const MetricsFile::Options& options)
    {
        StateFile::Options rule;
        rule.owners = options.folderOwners;
        rule.owners.append({ 0, ::geteuid() });
        // The exporter's folder is its package's to make.
        rule.createFolder = false;
        return rule;
    }

} // namespace

MetricsFile::MetricsFile(
    const QString& path, std::function<QByteArray()> render, const Options& options, QObject* parent)
    : QObject(parent)
    , m_path(path)
    , m_file(path, folderRule(options))
    , m_render(std::move(render))
{
    m_interval.setInterval(options.intervalMs);
    m_soon.setInterval(options.coalesceMs);
    m_soon.setSingleShot(true);
    connect(&m_interval, &QTimer::timeout, this, &MetricsFile::write);
    connect(&m_soon, &QTimer::timeout, this, &MetricsFile::write);
}

MetricsFile::MetricsFile(const QString& path, std::function<QByteArray()> render, QObject* parent)
    : MetricsFile(path, std::move(render), Options(), parent)
{ }

void MetricsFile::start()
{
    m_file.removeStaleTemporaries();
    write();
    m_interval.start();
}

void MetricsFile::changed()
{
    if (!m_soon.isActive())
        m_soon.start();
}

bool MetricsFile::write()
{
    m_soon.stop();
    try {
        // The collector runs as its own user: the figures hold no secret. The
        // temporary name does not end in ".prom", so the collector never reads it.
        m_file.write(m_render(), 0644);
    } catch (const AgentError& e) {
        if (!m_failing)
            logger.warn(QStringLiteral("Metrics not written, trying again quietly: {}"), e.message());
        m_failing = true;
        return false;
    }
    if (m_failing)
        logger.info(QStringLiteral("Metrics written again to {}"), m_path);
    m_failing = false;
    ++m_writes;
    return true;
}

} // namespace agent::linux_platform
