#pragma once

// The widths inside a message bubble for a window width, which every bubble shares.

#include <QtGlobal>

namespace doz {

// The widths of everything inside a bubble for a window of logical width w.
struct BubbleWidths {
    int maxBubble = 0; // 0.86 w in 260..760
    int content = 0;   // maxBubble - 24 in 200..420: pictures, videos, previews, link albums
    int voice = 0;     // content, at most 300
    int quote = 0;     // maxBubble - 24, at most 220
    bool operator==(const BubbleWidths &) const = default;
};
BubbleWidths bubbleWidths(qreal windowWidth);

} // namespace doz
