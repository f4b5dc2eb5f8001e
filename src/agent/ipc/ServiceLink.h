#pragma once

#include "ipc/FrameReader.h"
#include "ipc/UnixSocket.h"
#include "utils/Errors.h"

#include <QDeadlineTimer>
#include <QString>
#include <sys/types.h>

namespace agent {

// Opening a link to the service failed. Each client words the step in its
// own terms (the tray agent logs, the control tool prints), so the error
// carries what happened rather than a sentence.
class ServiceLinkError : public IpcError
{
public:
    enum class Step {
        CreateSocket, // errorNumber
        Connect, // errorNumber
        PeerUnknown, // the kernel cannot tell who listens
        PeerRefused, // peerUid is neither root nor ours
        Wait, // poll failed: errorNumber
        Write, // sending HELLO failed: errorNumber
        HelloTimeout, // no answer before the deadline
        Stopped, // the wake descriptor became readable
        Closed, // the service ended the link before its HELLO
        Malformed, // detail: the frame reader's error
        NotHello, // kind: the first frame's kind
        OtherVersion, // version: the service's protocol version
    };

    ServiceLinkError(Step step, const QString& path);

    Step step;
    QString path;
    int errorNumber = 0;
    uid_t peerUid = uid_t(-1);
    quint8 kind = 0;
    quint8 version = 0;
    QString detail;
};

// Waits until fd is ready for events, the deadline passes or wakeFd (ignored
// when negative) becomes readable. Failed leaves poll's errno in errno.
enum class Readiness { Ready, Woken, TimedOut, Failed };
Readiness waitReady(int fd, short events, int wakeFd, const QDeadlineTimer& deadline);

// The client's opening of a service link, the same for the tray agent and
// the control tool: connects a non-blocking stream socket to path, accepts
// only a service that the kernel says runs as root or as ownUid, sends HELLO
// and waits for the service's HELLO of our protocol version, at most
// kIpcHelloTimeoutMs and never past deadline. Frames that came behind the
// service's HELLO stay in reader. Throws ServiceLinkError.
FileDescriptor openServiceLink(
    const QString& path, uid_t ownUid, const QDeadlineTimer& deadline, int wakeFd, FrameReader& reader);

} // namespace agent
