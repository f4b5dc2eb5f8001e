#pragma once

#include <QStringList>

namespace agent::linux_platform {

// The service's own command-line options. The launcher passes the process's
// arguments on untouched, so the service reads them from the process itself.
//   --max-sessions=N          connections open at once (default 4096)
//   --max-sessions-per-uid=N  connections of one uid (default 64)
//   --check-interval-ms=N     how often failed logind reads are retried and an
//                             absent logind asked again (default 5000; not in
//                             the manual: tests shorten it)
//   --relist-interval-ms=N    how often logind's whole list is read again, which
//                             catches a missed SessionNew or SessionRemoved
//                             (default 30000; not in the manual: tests shorten it)
//   --shutdown-warnings=LIST  the stages before the machine's scheduled
//                             shutdown (default those of a planned logoff;
//                             not in the manual: tests shorten it)
//   -h, --help                print the usage and end with status 0
//   --version                 print the version and end with status 0
// Anything else is reported in the log and otherwise ignored.
struct ServiceOptions
{
    int maxSessions = 4096;
    int maxSessionsPerUid = 64;
    int checkIntervalMs = 5000;
    int relistIntervalMs = 30000;
    QList<qint64> shutdownWarnings; // empty: a planned logoff's default stages
    bool help = false;
    bool version = false;
    QStringList ignored;

    // What --help prints: the options of the manual page.
    static QString usageText();

    // arguments without the program name.
    static ServiceOptions parse(const QStringList& arguments);
    // The arguments of this process, from /proc/self/cmdline.
    static QStringList processArguments();
};

} // namespace agent::linux_platform
