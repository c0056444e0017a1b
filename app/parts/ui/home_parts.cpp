/*
 * Hands out one shared, read-only empty set of parts.
 */
#include "parts/ui/home_parts.h"

namespace doz {

const HomeParts &HomeParts::none()
{
    static const HomeParts parts;
    return parts;
}

} // namespace doz
