#pragma once

// What a segment row of a long message draws: its piece of the text, made whole where it cuts a
// fenced code block.

#include "models/chat_message.h"

#include <QString>

namespace doz {

// The piece of a shown text that a segment draws: a piece that starts or ends inside a fenced code
// block gets the fence lines that make it a whole block; join: a paragraph gap goes above it
// (the previous segment ended with a blank line and no fence was added).
struct SegmentContent {
    bool join = false;
    QString piece;
    bool operator==(const SegmentContent &) const = default;
};
SegmentContent _segmentContent(const ChatMessage &message, int segment, int segmentCount, const QString &shown);

} // namespace doz
