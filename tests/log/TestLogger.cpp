/*
 * Exercises the shared logger from the outside: each test sends records to it, then reads the log
 * file back and checks the text. Qt Test calls init before each test function or data row and
 * cleanup after it, so each one starts with an empty file and the Debug level. The logger is one
 * object for the whole process, so file and level would otherwise leak from one test into the
 * next. The format tests check agent::format alone, and the last test writes from several threads
 * at once.
 */
#include "log/Logger.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <stdexcept>

using agent::logger;
using agent::LogLevel;

// The logger writes whole lines with timestamp, level and thread name, to a
// file as well as standard error.
class TestLogger : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object and removes its directory, log files included, when that
    // object is destroyed.
    QTemporaryDir m_dir;
    QString m_path;

    // Opens the file afresh on each call, so it sees what has been written so far. Empty lines are
    // dropped, which also removes the empty part after the last line break.
    QStringList readLines()
    {
        QFile f(m_path);
        f.open(QIODevice::ReadOnly);
        QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return lines;
    }

private Q_SLOTS:
    void init()
    {
        m_path = m_dir.filePath(QStringLiteral("log-%1.txt").arg(QString::fromLatin1(QTest::currentTestFunction())));
        // The rows of a data-driven test share one function name and so one path; without the
        // removal a row would read the lines of the row before.
        QFile::remove(m_path);
        QVERIFY(logger.setFile(m_path));
        logger.setLevel(LogLevel::Debug);
    }
    void cleanup()
    {
        logger.setFile(QString());
        logger.setLevel(LogLevel::Info);
    }

    void lineCarriesTimeLevelThreadAndText()
    {
        logger.info(QStringLiteral("Initializing %1, version: %2").arg(QStringLiteral("A"), QStringLiteral("1")));
        const QStringList lines = readLines();
        QCOMPARE(lines.size(), 1);
        static const QRegularExpression form(
            QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INFO \[MainThread\] Initializing A, version: 1$)"));
        QVERIFY2(form.match(lines.first()).hasMatch(), qPrintable(lines.first()));
    }

    void levelFiltersLines()
    {
        logger.setLevel(LogLevel::Warning);
        logger.debug(QStringLiteral("d"));
        logger.info(QStringLiteral("i"));
        logger.warn(QStringLiteral("w"));
        logger.error(QStringLiteral("e"));
        const QStringList lines = readLines();
        // With the threshold at Warning the debug and info records are dropped, and the other two
        // stay in the order they were written.
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.at(0).contains(QLatin1String(" WARNING ")));
        QVERIFY(lines.at(1).contains(QLatin1String(" ERROR ")));
    }

    void placeholdersAreFilledInOrder_data()
    {
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("actual");
        QTest::newRow("booleans") << "Quit invoked, logoff: True"
                                  << agent::format(QStringLiteral("Quit invoked, logoff: {}"), true);
        QTest::newRow("two values") << "Got Message on User Space: 2:x"
                                    << agent::format(QStringLiteral("Got Message on User Space: {}:{}"), 2,
                                                     QStringLiteral("x"));
        QTest::newRow("fraction kept") << "Remaining time: 299.5"
                                       << agent::format(QStringLiteral("Remaining time: {}"), 299.5);
        // A whole floating-point value keeps its ".0", so 300.0 stays distinct from the integer
        // 300.
        QTest::newRow("whole float") << "Remaining time: 300.0"
                                     << agent::format(QStringLiteral("Remaining time: {}"), 300.0);
        // QVariantMap iterates in key order, so "idle" comes before "level" in the expected text.
        // The apostrophe in "it's" comes out with a backslash before it.
        QVariantMap info{{QStringLiteral("idle"), 300}, {QStringLiteral("level"), QStringLiteral("it's")}};
        QTest::newRow("mapping") << "Got information message: {'idle': 300, 'level': 'it\\'s'}"
                                 << agent::format(QStringLiteral("Got information message: {}"), info);
        QTest::newRow("missing value leaves the braces")
            << "a 1 {}" << agent::format(QStringLiteral("a {} {}"), 1);
    }
    void placeholdersAreFilledInOrder()
    {
        QFETCH(QString, expected);
        QFETCH(QString, actual);
        QCOMPARE(actual, expected);
    }

    void errorWritesAnExceptionsMessage()
    {
        logger.error(std::runtime_error("No connection to service, exiting."));
        const QStringList lines = readLines();
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().endsWith(QLatin1String("] No connection to service, exiting.")));
    }

    void exceptionRecordsTypeAndMessage()
    {
        try {
            throw std::invalid_argument("bad thing");
        } catch (...) {
            // Takes no argument, so it has to be called inside the catch block, while the
            // exception is still the current one.
            logger.exception();
        }
        const QString text = readLines().join(QLatin1Char('\n'));
        QVERIFY2(text.contains(QLatin1String(" ERROR ")), qPrintable(text));
        QVERIFY2(text.contains(QLatin1String("invalid_argument: bad thing")), qPrintable(text));
    }

    // Eight threads writing at once: every line is whole and names its thread.
    void threadsNeverInterleaveWithinALine()
    {
        constexpr int threads = 8;
        constexpr int perThread = 2000;
        QList<QThread*> workers;
        for (int t = 0; t < threads; ++t) {
            // The lambda copies t, because the loop moves on while the thread is running.
            QThread* w = QThread::create([t] {
                for (int i = 0; i < perThread; ++i)
                    logger.info(agent::format(QStringLiteral("worker {} line {} {}"), t, i, QString(40, QLatin1Char('x'))));
            });
            // Set before start, so that the first line of the worker already carries this name.
            w->setObjectName(QStringLiteral("worker-%1").arg(t));
            workers.append(w);
            w->start();
        }
        // All workers are joined before the file is read; otherwise the count of 8 * 2000 = 16000
        // lines could come up short.
        for (QThread* w : workers) {
            QVERIFY(w->wait(60000));
            delete w;
        }
        const QStringList lines = readLines();
        QCOMPARE(lines.size(), threads * perThread);
        static const QRegularExpression form(
            QStringLiteral(R"(^\S+ \S+ INFO \[worker-(\d)\] worker (\d) line \d+ x{40}$)"));
        for (const QString& line : lines) {
            const QRegularExpressionMatch m = form.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line));
            // The first digit comes from the thread name in the prefix and the second from the
            // message, so a line that mixed two threads would show a mismatch. One digit is enough
            // for workers 0 to 7.
            QCOMPARE(m.captured(1), m.captured(2));
        }
    }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "TestLogger.moc"
