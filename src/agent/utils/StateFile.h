#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QString>
#include <optional>
#include <sys/types.h>

namespace agent {

// One file the service keeps, reached only through its folder opened once
// (O_DIRECTORY | O_NOFOLLOW) and checked then: a real folder, owned by one of
// the accounts allowed, writable by its owner alone. Every later read,
// write, rename and removal is relative to that folder (openat, renameat), so
// whoever can rename a folder above it cannot swap it for a link to
// somewhere else afterwards, and a link planted in it is never followed.
// Writes are atomic as writeFileAtomically's: a new file ".<name>.<pid>.<n>"
// beside it, flushed, renamed over the old one, the folder flushed.
class StateFile
{
public:
    struct Options
    {
        // Accounts that may own the folder; empty: this process's user only.
        QList<uid_t> owners;
        // A missing folder is made (0700), as on a host where the service runs
        // outside its unit; a folder that someone else provides is never made.
        bool createFolder = true;
    };

    explicit StateFile(const QString& path);
    StateFile(const QString& path, const Options& options);
    ~StateFile();
    StateFile(const StateFile&) = delete;
    StateFile& operator=(const StateFile&) = delete;

    QString path() const { return m_path; }

    // The whole file; nothing when it does not exist. Throws AgentError when
    // the folder is refused or the file cannot be read (a link or a FIFO in
    // its place included).
    std::optional<QByteArray> read();
    // Replaces the file atomically. Throws AgentError naming the step
    // ("folder", "create", "write", "rename") and the reason.
    void write(const QByteArray& content, mode_t mode);
    // When a new file cannot be had (a full disk): content written over the
    // old file's own bytes, padded with padding to its old length, so that
    // no new block is needed. Only for formats where the padding means
    // nothing (blanks after a JSON document). Not atomic against a power cut:
    // a reader then sees a torn document, which a JSON reader refuses.
    // Throws AgentError when content is longer than the old file or the
    // write fails.
    void overwriteInPlace(const QByteArray& content, char padding);
    // Renames the file to "<name>.unreadable-<UTC time>" beside it, so that a
    // file the service cannot read is never replaced; the new path. Throws
    // AgentError when it cannot be renamed.
    QString keepAside();
    // A file found unreadable (reason) when it was loaded: kept aside, named
    // in one warning line with what of it was read (recovered, e.g. "2
    // plan(s) read from it"), and remembered for the admin's tool. When it
    // cannot be renamed it stays where it is and write() refuses to replace it.
    void setAsideUnreadable(const QString& what, const QString& reason, const QString& recovered);
    // What setAsideUnreadable() said; empty when the file was read whole.
    QString unreadableNote() const { return m_unreadableNote; }

    // Removes the temporaries of writes cut short (a kill, a power cut); how
    // many. Call at start, before the first write: a temporary of a write
    // under way would go too.
    int removeStaleTemporaries();

    // A JSON document cut short (a truncated copy, a torn write): the longest
    // start of it made whole again, ending after the last complete element
    // of an array (never inside one, so no record is read half), the open
    // arrays and objects closed. Nothing when no such start parses.
    static std::optional<QJsonDocument> salvageJson(const QByteArray& text);
    // The document, or when it does not parse (the reason in *problem) what
    // salvageJson() makes of it.
    static std::optional<QJsonDocument> parseJson(const QByteArray& text, QString* problem);

    // A JSON state file as a service reads it at start: the temporaries of
    // writes cut short removed first, then its text and what parseJson()
    // makes of it. Nothing when the file does not exist; throws as read().
    struct JsonAtStart
    {
        QByteArray text;
        std::optional<QJsonDocument> document; // nothing when not even a start of it parses
        QString problem; // why the text is not a whole document; empty when it is
    };
    std::optional<JsonAtStart> readJsonAtStart();

private:
    // The folder's descriptor, opened and checked at the first use.
    int folder();

    const QString m_path;
    const Options m_options;
    QByteArray m_name; // the file's name within the folder
    int m_dirFd = -1;
    QString m_unreadableNote;
    bool m_keepsUnreadable = false; // the unreadable file is still in place
};

} // namespace agent
