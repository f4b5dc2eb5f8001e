/*
 * Picks the Operations that callers get: the installed override, otherwise the platform's own.
 */
#include "operations/Operations.h"

namespace agent {
namespace {
    Operations* g_override = nullptr;
} // namespace

Operations& operations()
{
    return g_override ? *g_override : platformOperations();
}

void setOperations(Operations* ops)
{
    g_override = ops;
}

} // namespace agent
