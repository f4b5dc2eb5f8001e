// Feeds the frame reader a byte stream cut into small random pieces and
// checks that the pieces change nothing: the same frames, the same fault and
// the same mid-frame state as when the whole stream arrives at once.
//
// Input: the first byte seeds the piece sizes, the rest is the stream.
#include "ipc/FrameReader.h"
#include "ipc/session/MessageKinds.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct Outcome
{
    std::vector<agent::Frame> frames;
    bool error = false;
    bool midFrame = false;
};

void drain(agent::FrameReader& reader, Outcome& out)
{
    while (reader.hasFrame()) {
        agent::Frame frame = reader.takeFrame();
        // Every frame honours the limit its length field had to pass.
        if (quint32(frame.payload.size()) + 1 > agent::kIpcMaxFrameLength)
            std::abort();
        out.frames.push_back(std::move(frame));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    uint32_t seed = data[0] * 2654435761u + 1;
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const qsizetype length = qsizetype(size - 1);

    Outcome whole;
    agent::FrameReader once;
    whole.error = !once.feed(stream, length);
    drain(once, whole);
    whole.midFrame = once.midFrame();

    Outcome pieces;
    agent::FrameReader reader;
    qsizetype offset = 0;
    while (offset < length) {
        seed = seed * 1103515245u + 12345u;
        const qsizetype piece = std::min<qsizetype>(qsizetype((seed >> 16) % 7), length - offset);
        // Pieces of 0 bytes are fed too: they must be harmless.
        const bool ok = reader.feed(stream + offset, piece);
        if (ok == reader.hasError())
            std::abort();
        drain(reader, pieces);
        offset += piece;
    }
    pieces.error = reader.hasError();
    pieces.midFrame = reader.midFrame();

    if (whole.error != pieces.error || whole.frames.size() != pieces.frames.size())
        std::abort();
    if (!whole.error && whole.midFrame != pieces.midFrame)
        std::abort();
    for (size_t i = 0; i < whole.frames.size(); ++i) {
        if (whole.frames[i].kind != pieces.frames[i].kind
            || whole.frames[i].payload != pieces.frames[i].payload)
            std::abort();
    }
    return 0;
}
