#pragma once

#include "utils/StateFile.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <sys/types.h>

namespace agent::linux_platform {

// Keeps one file of metrics up to date for the node exporter's textfile
// collector, which may read it at any moment: each write goes to a new file
// in the same folder (named so the collector ignores it), is synced, and is
// renamed over the old one, so a reader sees the old figures or the new ones,
// never half of them. The folder is opened once and must belong to root (or
// this service's user) or to one of folderOwners, writable by its owner
// alone; the file is written and renamed within it, never through a link
// (StateFile). Written at a steady interval, so that a file that stops
// changing means a service that stopped, and soon after each change; a burst
// of changes makes one write. A failed write is one warning; later attempts
// fail quietly until one succeeds.
class MetricsFile : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        int intervalMs = 15000;
        // How long a change waits for the ones that follow it.
        int coalesceMs = 200;
        // Accounts besides root and this service's user that may own the folder.
        QList<uid_t> folderOwners;
    };

    // render gives the file's whole content at the moment of a write.
    MetricsFile(const QString& path, std::function<QByteArray()> render, const Options& options,
        QObject* parent = nullptr);
    MetricsFile(const QString& path, std::function<QByteArray()> render, QObject* parent = nullptr);

    // Writes now and then at every interval.
    void start();
    // A write soon, shared with the changes that follow within coalesceMs.
    void changed();
    // Writes at once; false when the file could not be written.
    bool write();

    QString path() const { return m_path; }
    // Files written since the start.
    int writes() const { return m_writes; }

private:
    const QString m_path;
    StateFile m_file;
    const std::function<QByteArray()> m_render;
    QTimer m_interval;
    QTimer m_soon;
    bool m_failing = false;
    int m_writes = 0;
};

} // namespace agent::linux_platform
