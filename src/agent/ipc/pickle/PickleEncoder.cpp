#include "ipc/pickle/Pickle.h"

namespace agent::pickle {

QByteArray dumps(const QVariantMap&)
{
    throw PickleError(QStringLiteral("pickle encoder not implemented yet"));
}

} // namespace agent::pickle
