/*
 * Turns messages into length-prefixed frames and turns a received byte stream back into them.
 * feed() fills the four header bytes first, then the body, and moves a finished frame to a queue
 * that takeFrame() empties from the front. Progress is kept in members, so a frame may be split
 * between calls at any byte.
 */
#include "ipc/FrameReader.h"

#include "ipc/session/MessageKinds.h"
#include "utils/Errors.h"

#include <algorithm>

namespace agent {

QByteArray encodeFrame(quint8 kind, const QByteArray& payload)
{
    if (payload.size() > kIpcMaxPayload)
        throw IpcError(QStringLiteral("IPC payload of %1 bytes exceeds the limit of %2")
                           .arg(payload.size())
                           .arg(kIpcMaxPayload));
    // The length counts the kind byte: a 3-byte payload gives 4, sent as 00 00 00 04, and 8 bytes
    // in all.
    const quint32 length = quint32(payload.size()) + 1;
    QByteArray frame;
    frame.reserve(int(length) + 4);
    frame.append(char((length >> 24) & 0xff));
    frame.append(char((length >> 16) & 0xff));
    frame.append(char((length >> 8) & 0xff));
    frame.append(char(length & 0xff));
    frame.append(char(kind));
    frame.append(payload);
    return frame;
}

bool FrameReader::feed(const char* data, qsizetype size)
{
    while (size > 0 && !hasError()) {
        if (m_headerFill < 4) {
            const qsizetype n = std::min<qsizetype>(4 - m_headerFill, size);
            std::copy(data, data + n, m_header + m_headerFill);
            m_headerFill += int(n);
            data += n;
            size -= n;
            if (m_headerFill < 4)
                break;
            // char may be signed, so the bytes pass through quint8 first; otherwise 0x80 and above
            // would sign-extend into the higher bits.
            const auto byte = [this](int i) { return quint32(quint8(m_header[i])); };
            m_length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
            if (m_length < 1 || m_length > kIpcMaxFrameLength) {
                m_error = QStringLiteral("invalid IPC frame length %1").arg(m_length);
                break;
            }
            m_body.clear();
            // Grow with the data actually received rather than trusting the
            // length field for a large up-front allocation.
            m_body.reserve(int(std::min<quint32>(m_length, 64 * 1024)));
        }
        // Takes no more than this frame still needs, so the header of a following frame stays in
        // data for the next round.
        const qsizetype n = std::min<qsizetype>(qsizetype(m_length) - m_body.size(), size);
        m_body.append(data, int(n));
        data += n;
        size -= n;
        if (quint32(m_body.size()) == m_length) {
            Frame frame;
            frame.kind = quint8(m_body.at(0));
            frame.payload = m_body.mid(1);
            m_takenBytes += frame.payload.size() + qsizetype(sizeof(Frame));
            m_frames.push_back(std::move(frame));
            m_body = QByteArray();
            m_headerFill = 0;
        }
    }
    return !hasError();
}

Frame FrameReader::takeFrame()
{
    Frame frame = std::move(m_frames.front());
    m_frames.pop_front();
    // Must subtract exactly what feed() added for this frame, or bufferedBytes() drifts.
    m_takenBytes -= frame.payload.size() + qsizetype(sizeof(Frame));
    return frame;
}

} // namespace agent
