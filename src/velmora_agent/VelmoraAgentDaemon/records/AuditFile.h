#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <mutex>

namespace agent::linux_platform {

// One file of the audit trail and its older generations: <path> is written,
// past maxBytes it becomes <path>.1, <path>.1 becomes <path>.2 and so on, and
// the oldest of keep files is dropped. Written only inside a folder of the
// service's own, opened once without following links (a folder anyone else
// may write, or a link put in its place, is refused: they could swap the
// file), never through a link, never into a FIFO or a device.
class AuditFile
{
public:
    AuditFile(const QString& path, qint64 maxBytes, int keep);

    // Appends text (whole lines). A file whose last line was torn (the disk
    // was full in the middle of a record) gets its newline first, so the
    // next record starts a line of its own. A failure is logged once as a
    // warning, naming a short write as such (and again once it works after
    // failing).
    bool append(const QByteArray& text);

    // The files as they are now, oldest first, each open and with the size it
    // has now: what a reader reads while records go on being appended and
    // files rotated. May be called from any thread.
    struct Part
    {
        std::shared_ptr<int> fd; // closed with the last copy
        qint64 size = 0;
    };
    QList<Part> snapshot() const;

    QString path() const { return m_path; }

private:
    int openFolder() const;
    void rotate(int folder) const;
    QString nameOf(int generation) const;

    QString m_path;
    QString m_folder;
    QString m_name;
    qint64 m_maxBytes;
    int m_keep;
    bool m_failing = false;
    // A snapshot taken on another thread sees the generations before a
    // rotation or after it, never half of it.
    mutable std::mutex m_rotation;
};

} // namespace agent::linux_platform
