#pragma once

#include "log/Logger.h"
#include "operations/Operations.h"
#include "utils/Clock.h"
#include "utils/Errors.h"

#include <QDateTime>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>
#include <pwd.h>
#include <unistd.h>

// Clocks that move only when the test says so: advance() is time passing,
// setting `now` alone is someone setting the wall clock.
class FakeClock : public agent::Clock
{
public:
    QDateTime now { QDate(2026, 3, 2), QTime(9, 0), Qt::LocalTime };
    qint64 monotonic = 1000000;

    QDateTime currentDateTime() const override { return now; }
    qint64 monotonicMSecs() const override { return monotonic; }
    void advance(double seconds)
    {
        now = now.addMSecs(qint64(seconds * 1000));
        monotonic += qint64(seconds * 1000);
    }
};

// Session operations with a settable idle reading; records what the limits ask of the platform.
class FakeOperations : public agent::Operations
{
public:
    double idle = 0;
    std::optional<QString> idleError;
    bool initFails = false;
    int idleReadings = 0;
    QList<int> initCalls;
    int logoffCalls = 0;

    QString getCurrentUser() override
    {
        const passwd* pw = ::getpwuid(::getuid());
        return pw ? QString::fromLocal8Bit(pw->pw_name) : QStringLiteral("root");
    }
    double getIdleDuration() override
    {
        ++idleReadings;
        if (idleError)
            throw agent::OperationError(*idleError);
        return idle;
    }
    void initIdleDuration(int seconds) override
    {
        if (initFails)
            throw agent::OperationError(QStringLiteral("screen saver unavailable"));
        initCalls.append(seconds);
    }
    void loggoff() override { ++logoffCalls; }
};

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
