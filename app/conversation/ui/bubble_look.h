#pragma once

// The measures and colours every message bubble shares: the widths inside a bubble for a window
// width, the sender name colours and the corner radii of a row.

#include "appearance/doz_palette.h"
#include "conversation/ui/joined_bubble.h"

#include <QColor>
#include <QString>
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

// The colour of a sender's name: the same name has the same colour in every chat.
QColor senderColor(const QString &name, Brightness brightness);
QColor senderColor(const QString &name);

// The corner radii of a row: 16 outside, 0 where segments meet, 4 at the sender's bottom corner.
CornerRadii bubbleRadii(bool own, bool firstSegment, bool lastSegment);

} // namespace doz
