#pragma once

// Long texts cut into segments, one message row per segment: a text longer than 4000 UTF-16 units is
// cut at a blank line, a line start or a space (never inside a mark, between the halves of a
// surrogate pair, or so that a code block breaks), and its first segment is recut into short pieces
// when that cannot change how the text reads, so that the first screen lays out fast. Each segment
// knows the fence lines that make a code block cut between two segments draw as one in both.
// Also the short preview of a text that desktop notifications show.
//
// Everything here runs on the UI thread; the cut of a message is cached process-wide.

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace doz {

struct ChatMessage;

// The fence lines a segment is drawn with: openFence, a line feed and the segment, then a line
// feed and closeFence.
struct SegmentFence {
    std::optional<QString> closeFence;
    std::optional<QString> openFence;
    friend bool operator==(const SegmentFence &, const SegmentFence &) = default;
};

// The segments of one text, in order; joined they give the text exactly. Never changes once made,
// so it is shared by every row and bubble that shows the message.
class SegmentList {
public:
    explicit SegmentList(QStringList segments);

    const QStringList &segments() const { return _segments; }
    qsizetype size() const { return _segments.size(); }
    const QString &at(qsizetype index) const { return _segments.at(index); }

private:
    friend SegmentFence segmentFences(const std::shared_ptr<const SegmentList> &list, qsizetype index);

    QStringList _segments;
    // The fence pairs, one per segment, made on first use.
    mutable std::optional<QList<SegmentFence>> _fences;
};
using Segments = std::shared_ptr<const SegmentList>;

// The segments of a message's text, cached by message id, edit date, text length and text hash:
// while that key stays the same the same list object comes back.
Segments segmentsFor(const ChatMessage &message);

// The fence pair of segment `index` of a list; throws std::out_of_range for an index outside it.
SegmentFence segmentFences(const Segments &list, qsizetype index);

// A text cut at soft size 2000 and hard size 4000.
QStringList textSegments(const QString &text);

// The cut with any soft and hard size, and the cut with its first segment recut into short pieces
// where that keeps the text reading the same; open for tests.
QStringList _textSegments(const QString &text, qsizetype soft, qsizetype hard);
QStringList _openingSegments(const QString &text);

} // namespace doz
