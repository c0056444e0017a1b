#pragma once

// How a reading is cut into the segments the speech service reads, so that the panel highlights
// the piece being heard: the service cuts the same way, span k is segment k of the reading.

#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace doz {

// (start, end) in UTF-16 code units: the first span at most 120 long, every later one at most 300,
// cut after the last sentence end past a third of the limit, else after the last space.
QList<std::pair<int, int>> readingSpans(const QString &text);

// The span to highlight while the message's segment plays, for a reading that began at segment
// start of the message; none outside the spans.
std::optional<std::pair<int, int>> readingMark(const QString &text, int segment, int start);

} // namespace doz
