/*
 * Points the shared agent::logger at a file in a temporary folder, then rereads and parses that
 * file on each call to lines(). A test calls mark() to skip what was logged earlier.
 */
#pragma once

#include "log/Logger.h"

#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Captures the logger's lines of the GUI thread as "LEVEL text", from mark() on.
class LogCapture
{
public:
    LogCapture()
    {
        m_path = m_dir.filePath(QStringLiteral("log.txt"));
        agent::logger.setFile(m_path);
        agent::logger.setLevel(agent::LogLevel::Debug);
    }
    ~LogCapture()
    {
        // Runs before m_dir is destroyed, so the logger lets go of the file before its folder is
        // removed.
        agent::logger.setFile(QString());
        agent::logger.setLevel(agent::LogLevel::Info);
    }

    void mark() { m_offset = QFile(m_path).size(); }

    QStringList lines() const
    {
        QFile f(m_path);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        f.seek(m_offset);
        QStringList out;
        const QString thread = QStringLiteral(" [MainThread] ");
        for (const QString& line :
            QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            // "<date> <time> LEVEL [thread] text"
            const int level = line.indexOf(QLatin1Char(' '), line.indexOf(QLatin1Char(' ')) + 1) + 1;
            // With "2026-03-02 09:00:00 INFO [MainThread] up", level is 20 and at is 24, giving
            // "INFO up". Lines of other threads give -1 and are dropped.
            const int at = line.indexOf(thread, level);
            if (level > 0 && at > 0)
                out.append(line.mid(level, at - level) + QLatin1Char(' ') + line.mid(at + thread.size()));
        }
        return out;
    }

private:
    QTemporaryDir m_dir;
    QString m_path;
    qint64 m_offset = 0;
};
