#pragma once

#include "utils/Errors.h"

#include <QByteArray>
#include <QVariant>

namespace agent {

// A pickle that is not plain data or is malformed; the message names the
// opcode and its offset where there is one.
class PickleError : public AgentError
{
public:
    using AgentError::AgentError;
};

namespace pickle {

    // Decodes plain data written by Python 2 or 3 (protocols 0 to 5): None →
    // invalid QVariant, bool, int (qlonglong), float (double), str → QString,
    // bytes → QByteArray, list and tuple → QVariantList, dict → QVariantMap
    // (text keys only). Never imports or calls anything. Throws PickleError.
    QVariant loads(const QByteArray& data);

    // Encodes a mapping of texts, integers, floats, truth values and None
    // (invalid QVariant) as a protocol 2 pickle. Throws PickleError for other values.
    QByteArray dumps(const QVariantMap& mapping);

} // namespace pickle
} // namespace agent
