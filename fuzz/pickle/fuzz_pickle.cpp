// Feeds arbitrary bytes to the pickle decoder. Besides the sanitizers'
// findings, a decoded mapping that the encoder accepts must encode to the
// same bytes after a round trip through the decoder.
#include "ipc/pickle/Pickle.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace agent;
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    QVariant value;
    try {
        value = pickle::loads(input);
    } catch (const PickleError&) {
        return 0;
    }
    if (value.userType() != QMetaType::QVariantMap)
        return 0;
    QByteArray encoded;
    try {
        encoded = pickle::dumps(value.toMap());
    } catch (const PickleError&) {
        return 0; // bytes or containers as values: not for the encoder
    }
    if (pickle::dumps(pickle::loads(encoded).toMap()) != encoded)
        std::abort();
    return 0;
}
