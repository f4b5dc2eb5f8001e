#include "ipc/pickle/Pickle.h"

namespace agent::pickle {

QVariant loads(const QByteArray&)
{
    throw PickleError(QStringLiteral("pickle decoder not implemented yet"));
}

} // namespace agent::pickle
