/*
 * Cuts a text into spans that follow one another without gaps, and finds the span for a segment by
 * cutting the same text again and subtracting the segment the reading began at.
 */
#include "voice_chat/reading_spans.h"

#include <algorithm>

namespace doz {

namespace {

bool endsSpan(QChar c)
{
    return c == u'.' || c == u'!' || c == u'?' || c == u'…' || c == u'\n';
}

} // namespace

QList<std::pair<int, int>> readingSpans(const QString &text)
{
    QList<std::pair<int, int>> spans;
    const int n = int(text.size());
    int start = 0;
    while (start < n) {
        const int limit = spans.isEmpty() ? 120 : 300;
        int end = std::min(n, start + limit);
        if (end < n) {
            int cut = -1;
            // Searching backwards finds the last sentence end. For a first span this looks at 119
            // down to 41.
            for (int i = end - 1; i > start + limit / 3; --i) {
                if (endsSpan(text.at(i))) {
                    cut = i + 1;
                    break;
                }
            }
            if (cut < 0) {
                const int space = int(text.lastIndexOf(u' ', std::min(end, n - 1)));
                // A space at start or before it would not help, so a long run without spaces is
                // cut at the limit.
                if (space > start)
                    cut = space + 1;
            }
            if (cut > 0)
                end = cut;
        }
        spans.append({start, end});
        start = end;
    }
    return spans;
}

std::optional<std::pair<int, int>> readingMark(const QString &text, int segment, int start)
{
    const QList<std::pair<int, int>> spans = readingSpans(text);
    const int index = segment - start;
    if (index < 0 || index >= spans.size())
        return std::nullopt;
    return spans[index];
}

} // namespace doz
