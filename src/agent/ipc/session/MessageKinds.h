#pragma once

#include <QtGlobal>

namespace agent {

// Frame kinds of the local IPC link, version 1.
// Service → client:
constexpr quint8 MSG_HELLO = 0x00;
constexpr quint8 MSG_DISCONNECT = 0x01;
constexpr quint8 MSG_MESSAGE = 0x02;
constexpr quint8 MSG_LOGOFF = 0x03;
constexpr quint8 MSG_SCRIPT = 0x04;
constexpr quint8 MSG_INFORMATION = 0x05;
// Client → service:
constexpr quint8 REQ_HELLO = 0x80;
constexpr quint8 REQ_INFORMATION = 0x81;
constexpr quint8 REQ_LOGIN = 0x82;
constexpr quint8 REQ_LOGOUT = 0x83;
// Empty: the user asks for one extension of the maximum session.
constexpr quint8 REQ_EXTEND = 0x84;
// A message id, UTF-8: the user confirmed reading that message.
constexpr quint8 REQ_ACK = 0x85;
// A pickled StateReport: the user became idle, active, locked or unlocked.
// Sent only to a service whose MSG_INFORMATION says it reads them ("states"):
// an older service closes a link on a kind it does not know.
constexpr quint8 REQ_STATE = 0x86;

constexpr quint8 kIpcProtocolVersion = 1;
// A frame's length field counts the kind byte and the payload.
constexpr quint32 kIpcMaxFrameLength = 1048577;
constexpr int kIpcHelloTimeoutMs = 2000;

} // namespace agent
