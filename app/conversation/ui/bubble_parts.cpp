/*
 * Holds the single BubbleParts object that its callers share.
 */
#include "conversation/ui/bubble_parts.h"

namespace doz {

BubbleParts &bubbleParts()
{
    static BubbleParts parts;
    return parts;
}

} // namespace doz
