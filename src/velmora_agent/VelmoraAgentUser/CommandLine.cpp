#include "CommandLine.h"

#include "config/Config.h"
#include "log/Format.h"

#include <QByteArray>
#include <QFileInfo>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <vector>

namespace {

const option kLongOptions[] = {
    { "help", no_argument, nullptr, 'h' },
    { "debug", no_argument, nullptr, 'd' },
    { "force", no_argument, nullptr, 'f' },
    { "version", no_argument, nullptr, 'v' },
    { nullptr, 0, nullptr, 0 },
};

void print(std::FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

QString usageLine(const QString& program)
{
    return QStringLiteral("usage: %1 [-h] [-d] [-f] [-v]\n").arg(program);
}

[[noreturn]] void printHelp(const QString& program)
{
    const agent::Config& cfg = agent::config();
    print(stdout,
        usageLine(program) + QLatin1Char('\n')
            + agent::format(QStringLiteral("{}, version {}"), cfg.APPLICATION_TITLE, cfg.VERSION_DISPLAY)
            + QStringLiteral("\n\n"
                             "options:\n"
                             "  -h, --help     show this help message and exit\n"
                             "  -d, --debug    Debugging mode\n"
                             "  -f, --force    Force mode\n"
                             "  -v, --version  show program's version number and exit\n"));
    std::exit(0);
}

[[noreturn]] void printVersion()
{
    print(stdout, agent::config().VERSION_DISPLAY + QLatin1Char('\n'));
    std::exit(0);
}

// getopt_long has already named the offending argument on standard error.
[[noreturn]] void usageError(const QString& program, const QString& message = QString())
{
    print(stderr, message + usageLine(program));
    std::exit(2);
}

} // namespace

bool isVersionOnly(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0)
            return true;
    }
    return false;
}

CommandLineArgs parseCommandLine(int argc, char** argv, QApplication* app)
{
    CommandLineArgs args;
    args.app = app;

    // getopt permutes its vector and names argv[0] in its messages: hand it a
    // copy whose first entry is the program's file name.
    const QByteArray programBytes
        = QFileInfo(QString::fromLocal8Bit(argc > 0 ? argv[0] : "")).fileName().toLocal8Bit();
    const QString program = QString::fromLocal8Bit(programBytes);
    std::vector<char*> vec(argv, argv + argc);
    if (vec.empty())
        vec.push_back(nullptr);
    vec[0] = const_cast<char*>(programBytes.constData());
    vec.push_back(nullptr);

    // Help and version act where they stand, before any usage error is
    // reported: "--bogus --version" prints the version. A silent first pass
    // finds the first of them; the second pass reports the errors.
    optind = 0; // full re-initialisation of GNU getopt
    opterr = 0;
    int c;
    while ((c = getopt_long(int(vec.size()) - 1, vec.data(), "hdfv", kLongOptions, nullptr)) != -1) {
        if (c == 'h')
            printHelp(program);
        if (c == 'v')
            printVersion();
    }

    optind = 0;
    opterr = 1;
    while ((c = getopt_long(int(vec.size()) - 1, vec.data(), "hdfv", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 'h':
            printHelp(program);
        case 'v':
            printVersion();
        case 'd':
            args.debug = true;
            break;
        case 'f':
            args.force = true;
            break;
        default:
            usageError(program);
        }
    }
    if (optind < int(vec.size()) - 1) {
        usageError(program,
            QStringLiteral("%1: unrecognized argument '%2'\n")
                .arg(program, QString::fromLocal8Bit(vec[std::size_t(optind)])));
    }
    return args;
}
