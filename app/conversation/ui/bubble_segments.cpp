#include "conversation/ui/bubble_segments.h"

#include "conversation/ui/segment_list.h"

#include <algorithm>

namespace doz {

SegmentContent _segmentContent(const ChatMessage &message, int segment, int segmentCount, const QString &shown)
{
    if (segmentCount <= 1)
        return {false, shown};
    const Segments segments = segmentsFor(message);
    if (segment < 0 || segment >= segments->size())
        return {};
    // The piece is cut from the shown text with the lengths of the message's segments, so a shown
    // text shortened at its end shortens or empties the last pieces.
    qsizetype offset = 0;
    for (int i = 0; i < segment; ++i)
        offset += segments->at(i).size();
    const qsizetype length = shown.size();
    const qsizetype from = std::min(offset, length);
    const qsizetype to = std::min(offset + segments->at(segment).size(), length);
    QString piece = shown.mid(from, to - from);
    const SegmentFence fence = segmentFences(segments, segment);
    if (fence.openFence)
        piece = *fence.openFence + QLatin1Char('\n') + piece;
    if (fence.closeFence)
        piece += QLatin1Char('\n') + *fence.closeFence;
    const bool join = segment > 0 && !fence.openFence && segments->at(segment - 1).endsWith(QStringLiteral("\n\n"));
    return {join, piece};
}

} // namespace doz
