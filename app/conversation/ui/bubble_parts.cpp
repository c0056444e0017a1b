#include "conversation/ui/bubble_parts.h"

namespace doz {

BubbleCard::~BubbleCard() = default;

BubbleParts &bubbleParts()
{
    static BubbleParts parts;
    return parts;
}

} // namespace doz
