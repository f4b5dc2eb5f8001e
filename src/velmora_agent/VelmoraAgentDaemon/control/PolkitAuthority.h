#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <sys/types.h>

namespace agent::linux_platform {

// Asks polkitd (org.freedesktop.PolicyKit1 on the system bus) whether a
// process may do an action: CheckAuthorization for a unix-process subject,
// without user interaction (the control tool has no authentication agent).
// The subject's uid comes from the kernel's peer credentials and its start
// time from /proc when it connected: polkitd refuses to decide for a pid
// that has since been taken by another process, so a caller that exits
// cannot hand its decision to whoever gets its pid next.
//
// Every answer but a plain yes is a refusal: a "challenge" (the rules want a
// password), an error, no polkitd, or none within the time bound. The call is
// asynchronous, so a slow polkitd never holds up the service's event loop.
class PolkitAuthority : public QObject
{
    Q_OBJECT

public:
    static constexpr int kTimeoutMs = 2000;

    struct Subject
    {
        pid_t pid = 0;
        uid_t uid = uid_t(-1);
        quint64 startTime = 0; // /proc/PID/stat's starttime, clock ticks since boot
    };
    struct Decision
    {
        enum class Result { Granted, Refused, Failed };
        Result result = Result::Failed;
        // Why, in words for the caller and the log; empty when granted.
        QString reason;
        bool granted() const { return result == Result::Granted; }
    };
    using Details = QMap<QString, QString>;

    explicit PolkitAuthority(int timeoutMs = kTimeoutMs, QObject* parent = nullptr);

    // done runs once, on this object's thread, after the answer or the time
    // bound; never when this object is gone first.
    void check(const QString& action, const Subject& subject, const Details& details,
        std::function<void(const Decision&)> done);

    // A process's start time as polkitd compares it; nothing when the
    // process is gone (or /proc cannot be read).
    static std::optional<quint64> startTimeOf(pid_t pid);

private:
    int m_timeoutMs;
};

} // namespace agent::linux_platform
