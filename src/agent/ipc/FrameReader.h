#pragma once

#include <QByteArray>
#include <QString>
#include <deque>

namespace agent {

// One frame of the IPC link: a kind byte and its payload.
struct Frame
{
    quint8 kind = 0;
    QByteArray payload;
};

// Largest payload a frame can carry (the length field also counts the kind byte).
constexpr int kIpcMaxPayload = 1048576;

// The bytes of one frame: 4-byte big-endian length, kind, payload.
// Throws IpcError when the payload is larger than kIpcMaxPayload.
QByteArray encodeFrame(quint8 kind, const QByteArray& payload = {});

// Reassembles frames from a byte stream delivered in pieces of any size.
// A length field outside 1..kIpcMaxFrameLength puts the reader into a
// permanent error state: the stream cannot be resynchronised, so the link
// must end. Memory stays bounded by one frame plus the frames completed by
// the last feed() that the owner has not taken yet.
class FrameReader
{
public:
    // Consumes all of data. Returns false once the stream is malformed
    // (now or earlier); frames completed before the fault stay available.
    bool feed(const char* data, qsizetype size);
    bool feed(const QByteArray& data) { return feed(data.constData(), data.size()); }

    bool hasFrame() const { return !m_frames.empty(); }
    // The oldest complete frame; only valid when hasFrame().
    Frame takeFrame();

    bool hasError() const { return !m_error.isEmpty(); }
    QString errorString() const { return m_error; }

    // True when bytes of an unfinished frame are buffered: a stream that ends
    // now was cut inside a frame.
    bool midFrame() const { return m_headerFill > 0; }

    // Bytes held for the frame being read and the frames not taken yet: what
    // this stream costs in memory now.
    qsizetype bufferedBytes() const { return m_body.capacity() + m_takenBytes; }

    // The declared length of the frame being read (0 between frames).
    quint32 pendingLength() const { return m_headerFill == 4 ? m_length : 0; }

private:
    char m_header[4] = {};
    int m_headerFill = 0;
    quint32 m_length = 0; // valid once the header is complete
    QByteArray m_body; // kind byte + payload of the frame being read
    std::deque<Frame> m_frames;
    qsizetype m_takenBytes = 0; // payload bytes of m_frames
    QString m_error;
};

} // namespace agent
