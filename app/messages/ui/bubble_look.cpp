/*
 * Derives bubble widths from the window's, dropping fractions: 510 gives maxBubble 438 (from
 * 438.6), content 414, voice 300, quote 220.
 */
#include "messages/ui/bubble_look.h"

#include <algorithm>

namespace doz {

BubbleWidths bubbleWidths(qreal windowWidth)
{
    BubbleWidths widths;
    widths.maxBubble = int(std::clamp<qreal>(windowWidth * 0.86, 260, 760));
    widths.content = std::clamp(widths.maxBubble - 24, 200, 420);
    widths.voice = std::min(widths.content, 300);
    widths.quote = std::min(widths.maxBubble - 24, 220);
    return widths;
}

} // namespace doz
