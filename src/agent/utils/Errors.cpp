/*
 * Decodes the C library's error text with the local 8-bit encoding.
 */
#include "utils/Errors.h"

#include <cstring>

namespace agent {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace agent
