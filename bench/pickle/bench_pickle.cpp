// Times agent::pickle::loads on the service's payloads beside CPython's
// pickle.loads on the very same bytes, in the same run, and prints the ratio.
// Both sides measure CPU time, best of five runs.
// Usage: bench_pickle [python3]
#include "ipc/pickle/Pickle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

// One row of the result table. The bytes in data are written to a file for Python and also passed
// to loads() here, so both sides decode the same input.
struct Payload
{
    // Serves as file stem, as argument to the Python script and as key of both result maps. It
    // must be unique and hold no space, because a result line is split at spaces and used only if
    // it has exactly two fields.
    QString name;
    QString what;
    QByteArray data;
    bool real = true; // a payload the service sends; the others are for comparison only
};

QVariantMap messagePayload()
{
    return { { QStringLiteral("level"), QStringLiteral("warning") },
        { QStringLiteral("message"),
            QStringLiteral("Your session will end in 5 minutes. Please save your work and log off.") } };
}

QVariantMap informationPayload()
{
    return { { QStringLiteral("idle"), 900 }, { QStringLiteral("maxSession"), 28800 } };
}

// Mixed values, as a large settings mapping would hold them.
QVariantMap thousandKeys()
{
    QVariantMap map;
    for (int i = 0; i < 1000; ++i) {
        const QString key = QStringLiteral("setting_%1").arg(i, 4, 10, QLatin1Char('0'));
        // The remainder picks the value type, so the 1,000 entries split evenly into 250 each of
        // strings, integers, doubles and booleans.
        switch (i % 4) {
        case 0:
            map.insert(key, QStringLiteral("value number %1").arg(i));
            break;
        case 1:
            map.insert(key, i * 1000);
            break;
        case 2:
            map.insert(key, i / 7.0);
            break;
        default:
            // Only i with i % 4 == 3 gets here, so i % 8 is 3 or 7 and the values alternate: true
            // for 3, false for 7, true for 11.
            map.insert(key, i % 8 == 3);
            break;
        }
    }
    return map;
}

// CPU time of this thread: on a shared machine, what other processes take
// would distort wall-clock figures on both sides.
double cpuNanoseconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

// Nanoseconds per loads(): best of five runs of enough calls for ~0.2 s.
double timeLoads(const QByteArray& data)
{
    // Using each result through a volatile keeps the compiler from dropping the decoding as unused
    // work.
    volatile int sink = 0;
    auto run = [&](long count) {
        const double start = cpuNanoseconds();
        for (long i = 0; i < count; ++i)
            sink = sink + agent::pickle::loads(data).userType();
        return cpuNanoseconds() - start;
    };
    long count = 1;
    // Doubles the count until one run takes at least 0.2 s of CPU time. At 1,000 ns a call,
    // 131,072 calls take 0.13 s, so it settles on 262,144. These calibration runs do not count
    // towards the best.
    while (run(count) < 2e8)
        count *= 2;
    double best = 1e300;
    // The minimum is kept because disturbances such as cold caches only add time to a run.
    for (int i = 0; i < 5; ++i)
        best = std::min(best, run(count) / double(count));
    return best;
}

// Returns false if the file cannot be opened or the write accepts fewer bytes than given.
bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray runPython(const QString& python, const QStringList& args)
{
    QProcess process;
    // Python's error text goes straight to the terminal, while its standard output stays captured
    // for the caller to parse.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(
        python, QStringList { QStringLiteral(VELMORA_SOURCE_DIR "/bench/pickle/cpython_loads.py") } + args);
    // The limit is ten minutes. A wait that fails, a crash and a non-zero exit code all end the
    // benchmark, so callers only ever see output of a successful run.
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed\n", qPrintable(python));
        std::exit(1);
    }
    return process.readAllStandardOutput();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString python = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("python3");
    // Holds the files exchanged with Python and is removed on return from main, so it has to
    // outlive both Python runs.
    QTemporaryDir dir;

    // keys1000 has to stay last in this list: the repickle step below takes its bytes through
    // payloads.last().
    QList<Payload> payloads {
        { QStringLiteral("message"), QStringLiteral("MSG_MESSAGE mapping, our protocol 2"),
            agent::pickle::dumps(messagePayload()) },
        { QStringLiteral("information"), QStringLiteral("MSG_INFORMATION mapping, our protocol 2"),
            agent::pickle::dumps(informationPayload()) },
        { QStringLiteral("keys1000"), QStringLiteral("1,000-key mapping, our protocol 2"),
            agent::pickle::dumps(thousandKeys()), false },
    };
    // The same mapping as CPython writes it by default (frames, memo).
    writeFile(dir.filePath(QStringLiteral("keys1000.pickle")), payloads.last().data);
    runPython(python,
        { QStringLiteral("repickle"), dir.filePath(QStringLiteral("keys1000.pickle")),
            dir.filePath(QStringLiteral("keys1000_cpython.pickle")) });
    QFile cpython(dir.filePath(QStringLiteral("keys1000_cpython.pickle")));
    if (!cpython.open(QIODevice::ReadOnly))
        return 1;
    payloads.append({ QStringLiteral("keys1000_cpython"),
        QStringLiteral("1,000-key mapping, CPython's default"), cpython.readAll(), false });

    QStringList names;
    for (const Payload& payload : payloads) {
        if (!writeFile(dir.filePath(payload.name + QStringLiteral(".pickle")), payload.data))
            return 1;
        agent::pickle::loads(payload.data); // must decode before it is timed
        names << payload.name;
    }

    QMap<QString, double> ours;
    for (const Payload& payload : payloads)
        ours.insert(payload.name, timeLoads(payload.data));
    QMap<QString, double> theirs;
    // Trimming drops the final newline, which would otherwise yield an empty last line.
    const QList<QByteArray> lines
        = runPython(python, QStringList { QStringLiteral("time"), dir.path() } + names).trimmed().split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 2)
            theirs.insert(QString::fromUtf8(fields[0]), fields[1].toDouble());
    }

    QTextStream out(stdout);
    out << QStringLiteral("%1  %2  %3  %4  %5  %6\n")
               .arg(QStringLiteral("payload"), -18)
               .arg(QStringLiteral("bytes"), 6)
               .arg(QStringLiteral("ours ns"), 10)
               .arg(QStringLiteral("CPython ns"), 10)
               .arg(QStringLiteral("ratio"), 6)
               .arg(QStringLiteral("what"));
    bool noSlower = true;
    for (const Payload& payload : payloads) {
        // Above 1 means loads() here is faster: 2,000 ns against 1,000 ns gives 2.00x. A payload
        // without a Python result reads as 0, so its ratio is 0 and, if real, it misses the goal.
        const double ratio = theirs.value(payload.name) / ours.value(payload.name);
        if (payload.real)
            noSlower = noSlower && ratio >= 1.0;
        out << QStringLiteral("%1  %2  %3  %4  %5x  %6\n")
                   .arg(payload.name, -18)
                   .arg(payload.data.size(), 6)
                   .arg(ours.value(payload.name), 10, 'f', 0)
                   .arg(theirs.value(payload.name), 10, 'f', 0)
                   .arg(ratio, 5, 'f', 2)
                   .arg(payload.what);
    }
    out << (noSlower ? "goal met: the service's payloads decode no slower than CPython\n"
                     : "goal missed: a payload the service sends decodes slower than CPython\n");
    out << "(the 1,000-key mappings are for comparison only: no payload the service sends)\n";
    // A missed goal also exits with 0; the verdict is only in the printed text.
    return 0;
}
