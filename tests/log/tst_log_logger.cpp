/*
 * Tests the logger, the escaping of foreign text and the rate limiter, mostly by writing records
 * and reading the log file back. Before each test function or data row init points the
 * process-wide logger at an emptied file with level Debug, and cleanup resets both, since this
 * state is shared by all tests. Some tests go further: they offer the logger files it must refuse,
 * or swap standard error for a file to see what is written there. The limiter is mostly driven
 * with explicit times in milliseconds, so its windows pass without any waiting.
 */
#include "log/Logger.h"
#include "log/RateLimiter.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <fcntl.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using agent::logger;
using agent::LogLevel;

// The logger writes whole lines with timestamp, level and thread name, to a
// file as well as standard error.
class TestLogger : public QObject
{
    Q_OBJECT

private:
    // One directory for the whole run; it is removed together with the log files when the test
    // object is destroyed.
    QTemporaryDir m_dir;
    // The file the logger writes to during the current test. It is set in init and read by
    // readLines.
    QString m_path;

    // Reads the whole file anew on each call and drops empty lines. A test that cares about empty
    // lines or the closing line break has to split the text itself.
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
        m_path = m_dir.filePath(
            QStringLiteral("log-%1.txt").arg(QString::fromLatin1(QTest::currentTestFunction())));
        // Rows of one data-driven test have the same function name and therefore the same path, so
        // the lines of the row before must go before the logger opens it.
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
        logger.info(
            QStringLiteral("Initializing %1, version: %2").arg(QStringLiteral("A"), QStringLiteral("1")));
        const QStringList lines = readLines();
        QCOMPARE(lines.size(), 1);
        static const QRegularExpression form(QStringLiteral(
            R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INFO \[MainThread\] Initializing A, version: 1$)"));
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
        // Debug and info lie below the threshold and leave nothing; the warning and the error
        // remain in the order of the calls.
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
        QTest::newRow("fraction kept")
            << "Remaining time: 299.5" << agent::format(QStringLiteral("Remaining time: {}"), 299.5);
        QTest::newRow("whole float") << "Remaining time: 300.0"
                                     << agent::format(QStringLiteral("Remaining time: {}"), 300.0);
        // The map iterates in key order, which fixes "idle" before "level" in the expected text.
        // The value with an apostrophe shows that quotes inside a string are escaped.
        QVariantMap info { { QStringLiteral("idle"), 300 },
            { QStringLiteral("level"), QStringLiteral("it's") } };
        QTest::newRow("mapping") << "Got information message: {'idle': 300, 'level': 'it\\'s'}"
                                 << agent::format(QStringLiteral("Got information message: {}"), info);
        // Two placeholders and one value: the first is filled, the second stays as written instead
        // of failing.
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
            // Works on the exception being handled, so it is only meaningful inside the catch
            // block.
            logger.exception();
        }
        const QStringList lines = readLines();
        const QString text = lines.join(QLatin1Char('\n'));
        QVERIFY2(text.contains(QLatin1String(" ERROR ")), qPrintable(text));
        QVERIFY2(text.contains(QLatin1String("invalid_argument: bad thing")), qPrintable(text));
        // Its backtrace follows, each line an error line of this thread.
        QVERIFY2(lines.size() > 1, qPrintable(text));
        // The first line holds the type and message, so the check starts at the second. Four
        // spaces before "at" indent each frame under the usual prefix.
        for (const QString& line : lines.mid(1))
            QVERIFY2(line.contains(QLatin1String(" ERROR [MainThread]     at ")), qPrintable(line));
    }

    // A record of several lines keeps its prefix on each of them, so that
    // grep by time, level or thread finds all of it.
    void everyLineOfARecordCarriesThePrefix_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("messages");
        QTest::newRow("two lines") << "first\nsecond"
                                   << QStringList { QStringLiteral("first"), QStringLiteral("second") };
        // A line break at the very end closes the record and does not add an empty line to it,
        // unlike the one in the middle of the next row.
        QTest::newRow("closing line break") << "only\n" << QStringList { QStringLiteral("only") };
        QTest::newRow("empty line kept")
            << "a\n\nb" << QStringList { QStringLiteral("a"), QString(), QStringLiteral("b") };
    }
    void everyLineOfARecordCarriesThePrefix()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, messages);
        logger.warn(text);
        // Reads the file directly, because readLines would drop the empty part that proves the
        // record ends with a line break.
        QFile f(m_path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        // Each line ends in a line break, so the split gives one empty part more than there are
        // messages: "first\nsecond" gives three parts, the last one empty.
        QCOMPARE(lines.size(), messages.size() + 1);
        QVERIFY(lines.constLast().isEmpty());
        static const QRegularExpression form(
            QStringLiteral(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) WARNING \[MainThread\] (.*)$)"));
        // Taken from the first line and compared with the others: a record gets one timestamp for
        // all its lines, down to the millisecond.
        const QString stamp = form.match(lines.first()).captured(1);
        for (int i = 0; i < messages.size(); ++i) {
            const QRegularExpressionMatch m = form.match(lines.at(i));
            QVERIFY2(m.hasMatch(), qPrintable(lines.at(i)));
            QCOMPARE(m.captured(1), stamp);
            QCOMPARE(m.captured(2), messages.at(i));
        }
    }

    // Eight threads writing at once: every line is whole and names its thread.
    void threadsNeverInterleaveWithinALine()
    {
        constexpr int threads = 8;
        constexpr int perThread = 2000;
        QList<QThread*> workers;
        for (int t = 0; t < threads; ++t) {
            // t is captured by value, since the loop variable changes and goes out of scope while
            // workers still run.
            QThread* w = QThread::create([t] {
                for (int i = 0; i < perThread; ++i)
                    logger.info(agent::format(
                        QStringLiteral("worker {} line {} {}"), t, i, QString(40, QLatin1Char('x'))));
            });
            // The name has to be in place before the thread starts, because the expected prefix
            // [worker-N] is made from it.
            w->setObjectName(QStringLiteral("worker-%1").arg(t));
            workers.append(w);
            w->start();
        }
        for (QThread* w : workers) {
            // Waiting for each worker before reading makes sure all 16000 lines are written; a
            // worker that hangs fails the test after a minute.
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
            // Compares the digit in the thread name with the one in the message. Together with the
            // anchored pattern and its 40 closing x characters this catches a line put together
            // from two threads.
            QCOMPARE(m.captured(1), m.captured(2));
        }
    }

    // A login name or a message from another process cannot start a line
    // of its own, carry terminal escapes or fill the log.
    void foreignTextIsEscapedAndCut_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The line break turns into the four visible characters \x0a, so the forged record stays
        // inside the line that quotes it.
        QTest::newRow("forged line")
            << QStringLiteral("bob\n2026-01-01 00:00:00.000 INFO [MainThread] Login of user root (uid 0)")
            << QStringLiteral("bob\\x0a2026-01-01 00:00:00.000 INFO [MainThread] Login of user root (uid 0)");
        QTest::newRow("carriage return and escape")
            << QStringLiteral("a\r\x1b[2Jb\x7f") << QStringLiteral("a\\x0d\\x1b[2Jb\\x7f");
        // 0x9b is a control character above the ASCII range. It is two bytes in UTF-8 but one
        // escape in the result, so the escaping goes by character and not by byte.
        QTest::newRow("C1 control") << QString(QChar(0x9b)) << QStringLiteral("\\x9b");
        // The backslash is itself escaped as \x5c. Without that, the typed text \x0a would look
        // the same in the log as a real line break.
        QTest::newRow("backslash cannot fake an escape")
            << QStringLiteral("\\x0a") << QStringLiteral("\\x5cx0a");
        QTest::newRow("letters beyond Latin-1 stay")
            << QStringLiteral("Zoë 😀 日本") << QStringLiteral("Zoë 😀 日本");
        // The limit is 256 characters: text of exactly that length passes unchanged, and one more
        // brings the cut and a closing ellipsis (U+2026).
        QTest::newRow("256 kept") << QString(256, QLatin1Char('a')) << QString(256, QLatin1Char('a'));
        QTest::newRow("257 cut") << QString(257, QLatin1Char('a'))
                                 << QString(256, QLatin1Char('a')) + QChar(0x2026);
        // The limit applies before escaping: 256 of the 300 line breaks are kept, and each grows
        // to four characters, so the result has 1024 characters and the ellipsis.
        QTest::newRow("cut counts characters, not escapes")
            << QString(300, QLatin1Char('\n')) << QStringLiteral("\\x0a").repeated(256) + QChar(0x2026);
        // An emoji takes two UTF-16 units but counts as one character. 255 letters and the first
        // emoji make 256 characters in 257 units; a cut by units would split the pair in half.
        QTest::newRow("cut keeps a pair whole")
            << QString(255, QLatin1Char('a')) + QStringLiteral("😀😀")
            << QString(255, QLatin1Char('a')) + QStringLiteral("😀") + QChar(0x2026);
    }
    void foreignTextIsEscapedAndCut()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(agent::untrusted(text), expected);
        // The overload for bytes has to agree with the one for strings, so each row runs through
        // both.
        QCOMPARE(agent::untrusted(text.toUtf8()), expected);
        logger.warn(QStringLiteral("Refused login of %1").arg(agent::untrusted(text)));
        // Even the rows with line breaks in their text must leave exactly one line in the file.
        QCOMPARE(readLines().size(), 1);
    }

    void megabyteNameIsCutCheaply()
    {
        const QByteArray huge(1 << 20, 'x');
        // One mebibyte of plain letters needs no escapes, so the result is the limit itself and
        // one more character for the ellipsis.
        QCOMPARE(agent::untrusted(huge).size(), agent::kUntrustedMax + 1);
    }

    // The log file is the program's own: never a link, another user's file,
    // a file others may write, a FIFO or a second name of another file.
    void foreignLogFileIsRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("symbolic link") << "symlink";
        QTest::newRow("group-writable") << "group-writable";
        QTest::newRow("world-writable") << "world-writable";
        QTest::newRow("owned by nobody") << "nobody";
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("hard link") << "hardlink";
    }
    // Starts from an empty, private regular file and changes one property for each row. The links
    // and the FIFO get the log path as a new name beside the target; the other kinds move the
    // target to that path and then alter its mode or owner.
    void foreignLogFileIsRefused()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QByteArray target = QFile::encodeName(dir.filePath(QStringLiteral("target")));
        const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("agent.log")));
        {
            QFile f(QString::fromLocal8Bit(target));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // Set explicitly, so that the umask of the test run cannot leave other permission bits
        // that would cause a refusal for the wrong reason.
        QCOMPARE(::chmod(target.constData(), 0600), 0);
        if (kind == QLatin1String("symlink")) {
            QCOMPARE(::symlink(target.constData(), path.constData()), 0);
        } else if (kind == QLatin1String("hardlink")) {
            QCOMPARE(::link(target.constData(), path.constData()), 0);
        } else if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(path.constData(), 0600), 0);
        } else {
            QCOMPARE(::rename(target.constData(), path.constData()), 0);
            // 0620 adds write permission for the group and 0602 for others; the owner keeps read
            // and write in both.
            if (kind == QLatin1String("group-writable"))
                QCOMPARE(::chmod(path.constData(), 0620), 0);
            else if (kind == QLatin1String("world-writable"))
                QCOMPARE(::chmod(path.constData(), 0602), 0);
            else if (kind == QLatin1String("nobody")) {
                // Giving a file to another user needs root or the matching capability, so this row
                // fails when run as an ordinary user. The lookup returns null if the system has no
                // such account.
                const passwd* nobody = ::getpwnam("nobody");
                QVERIFY(nobody);
                QCOMPARE(::chown(path.constData(), nobody->pw_uid, nobody->pw_gid), 0);
            }
        }
        QString why;
        QVERIFY(!logger.setFile(QString::fromLocal8Bit(path), &why));
        // A refusal has to come with a reason for the caller to report.
        QVERIFY(!why.isEmpty());
        // The file of the test before stays in use; the refused one gets nothing.
        logger.info(QStringLiteral("after the refusal"));
        QCOMPARE(readLines().size(), 1);
        struct stat st
        {
        };
        // The target exists only in the link and FIFO rows; in the others it was renamed, lstat
        // fails and the check is skipped.
        if (::lstat(target.constData(), &st) == 0)
            QCOMPARE(st.st_size, off_t(0));
        // stat follows a symbolic link, so there it looks at the target again. A FIFO is left out
        // because its size says nothing about what was written.
        if (::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode))
            QCOMPARE(st.st_size, off_t(0));
    }

    void missingLogFileIsCreatedPrivate()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("new.log"));
        QVERIFY(logger.setFile(path));
        logger.info(QStringLiteral("first"));
        // The size is read while the logger is still set to this file, so a line must reach the
        // file without waiting for a close.
        QCOMPARE(QFileInfo(path).size() > 0, true);
        struct stat st
        {
        };
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // The mask drops the file type bits and leaves the permissions: read and write for the
        // owner, nothing for group and others.
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
    }

    // Standard error is the journal when JOURNAL_STREAM names it: each line
    // then starts with its syslog priority and has no timestamp; the file
    // keeps the usual form. A stream that is not standard error changes nothing.
    void journalLinesCarryTheirPriority_data()
    {
        QTest::addColumn<bool>("matches");
        QTest::newRow("stderr is the journal") << true;
        QTest::newRow("another stream") << false;
    }
    // Plays the journal with a plain file: descriptor 2 is pointed at it, and JOURNAL_STREAM is
    // set to its device and inode numbers. The logger output then lands in a file the test can
    // read, and both the variable and the descriptor are put back before any check, so a failing
    // check cannot leave standard error redirected.
    void journalLinesCarryTheirPriority()
    {
        QFETCH(bool, matches);
        QTemporaryDir dir;
        const QString errPath = dir.filePath(QStringLiteral("stderr"));
        const int errFd = ::open(QFile::encodeName(errPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(errFd >= 0);
        struct stat st
        {
        };
        QCOMPARE(::fstat(errFd, &st), 0);
        // Keeps a second descriptor for the real standard error, since dup2 closes the one it
        // replaces.
        const int savedErr = ::dup(STDERR_FILENO);
        ::dup2(errFd, STDERR_FILENO);
        const QByteArray savedStream = qgetenv("JOURNAL_STREAM");
        // The value has the form device:inode. In the row that must not match, the inode is one
        // too high, so the variable names a different stream while standard error stays the same.
        qputenv("JOURNAL_STREAM",
            QByteArray::number(qulonglong(st.st_dev)) + ':'
                + QByteArray::number(qulonglong(st.st_ino) + (matches ? 0 : 1)));
        // Comes after the redirection and the variable, because the logger has to judge standard
        // error by both. The level is set afterwards, so the debug line does not depend on the one
        // configure leaves.
        logger.configure(m_path);
        logger.setLevel(LogLevel::Debug);
        logger.debug(QStringLiteral("d"));
        logger.info(QStringLiteral("i"));
        logger.warn(QStringLiteral("w"));
        logger.error(QStringLiteral("e\n  at frame"));
        qputenv("JOURNAL_STREAM", savedStream);
        logger.detectJournal();
        ::dup2(savedErr, STDERR_FILENO);
        ::close(savedErr);
        ::close(errFd);

        QFile err(errPath);
        QVERIFY(err.open(QIODevice::ReadOnly));
        const QStringList errLines
            = QString::fromUtf8(err.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Four calls give five lines, as the error record holds two.
        QCOMPARE(errLines.size(), 5);
        // Debug is 7, info 6, warning 4 and error 3. The second line of the error record carries
        // the priority too, since the journal treats each line as an entry of its own.
        if (matches) {
            QCOMPARE(errLines,
                (QStringList { QStringLiteral("<7>DEBUG [MainThread] d"),
                    QStringLiteral("<6>INFO [MainThread] i"), QStringLiteral("<4>WARNING [MainThread] w"),
                    QStringLiteral("<3>ERROR [MainThread] e"),
                    QStringLiteral("<3>ERROR [MainThread]   at frame") }));
        } else {
            QVERIFY2(errLines.first().endsWith(QLatin1String(" DEBUG [MainThread] d")),
                qPrintable(errLines.first()));
            // A line with a timestamp starts with the digit of the year, while one with a priority
            // would start with "<".
            QVERIFY2(QChar(errLines.first().at(0)).isDigit(), qPrintable(errLines.first()));
        }
        // The file gets the same five lines in both rows, with the timestamp and without the
        // priority, whatever standard error turned out to be.
        const QStringList fileLines = readLines();
        QCOMPARE(fileLines.size(), 5);
        QVERIFY2(
            fileLines.at(1).endsWith(QLatin1String(" INFO [MainThread] i")), qPrintable(fileLines.at(1)));
        QVERIFY2(QChar(fileLines.at(1).at(0)).isDigit(), qPrintable(fileLines.at(1)));
    }

    // One key (one uid) gets a few lines a second; what it loses is counted
    // once, with its next line; other keys are not touched by it.
    void refusalsAreRateLimitedPerKey()
    {
        // Three lines per key and second. The lines at 1000, 1001 and 1002 ms use up the quota, so
        // the thousand tries at 1500 are refused and counted. At 2000 a second has passed since
        // the first line: the key is admitted again and told of the 1000 losses, and the next call
        // reports 0 because the count was handed over.
        agent::RateLimiter limiter(3);
        // Starts at a value no count can have, so a later 0 must have been written by the limiter.
        int suppressed = -1;
        for (int i = 0; i < 3; ++i)
            QVERIFY(limiter.admitAt(QStringLiteral("uid 65534"), 1000 + i, &suppressed));
        for (int i = 0; i < 1000; ++i)
            QVERIFY(!limiter.admitAt(QStringLiteral("uid 65534"), 1500));
        // Another key at the same moment is admitted with a count of 0, which shows that quota and
        // losses are kept per key.
        QVERIFY(limiter.admitAt(QStringLiteral("uid 1000"), 1500, &suppressed));
        QCOMPARE(suppressed, 0);
        QVERIFY(limiter.admitAt(QStringLiteral("uid 65534"), 2000, &suppressed));
        QCOMPARE(suppressed, 1000);
        QVERIFY(limiter.admitAt(QStringLiteral("uid 65534"), 2001, &suppressed));
        QCOMPARE(suppressed, 0);

        // warn takes no time from the caller, so this part runs on real time and relies on the 50
        // calls finishing within one window. Two lines reach the log and 48 are held back.
        agent::RateLimiter logging(2);
        for (int i = 0; i < 50; ++i)
            logging.warn(QStringLiteral("uid 65534"), QStringLiteral("refused %1").arg(i));
        QCOMPARE(readLines().size(), 2);
    }

    // The table of keys stays bounded however many keys come.
    void rateLimiterTableIsBounded()
    {
        // One line per key and room for 16 keys, which the loop fills completely at time 0.
        agent::RateLimiter limiter(1, 16);
        for (int i = 0; i < 16; ++i)
            QVERIFY(limiter.admitAt(QString::number(i), 0));
        // At 10 ms all 16 entries are still in their window, so there is no room and the new key
        // is refused although it has sent nothing yet. At 1000 ms those windows are over, their
        // places can be reused and the same key gets in.
        QVERIFY(!limiter.admitAt(QStringLiteral("one more"), 10));
        QVERIFY(limiter.admitAt(QStringLiteral("one more"), 1000));
    }
};

// Runs the tests on a core application without a GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestLogger)
#include "tst_log_logger.moc"
