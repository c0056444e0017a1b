/*
 * Cuts long message text into pieces that join back to the exact original, and remembers the
 * result so that drawing a message again does not cut it again. A lookup goes from the message to
 * a small least-recently-used cache; on a miss the text is cut by soft and hard sizes, and its
 * first piece is then cut more finely if no mark, heading or code block would read differently.
 * Fence lines are worked out later, at the first question about a list, and kept inside it.
 * Neither the cache nor that late fill takes a lock, so calls must not overlap between threads.
 */
#include "messages/ui/segment_list.h"

#include "models/chat_message.h"
#include "models/plain_text.h"
#include "messages/ui/rich_text.h"

#include <QHashFunctions>
#include <QList>
#include <QRegularExpression>
#include <QRegularExpressionMatch>
#include <QRegularExpressionMatchIterator>
#include <QStringView>

#include <algorithm>
#include <list>
#include <stdexcept>
#include <utility>

namespace doz {

namespace {

// Sizes count UTF-16 units. From the start o of a segment the cut looks from o + soft / 2, prefers
// o + soft and stops at o + hard: with these values and o = 0 that is 1000, 2000 and 4000.
constexpr qsizetype kSoft = 2000;
constexpr qsizetype kHard = 4000;
constexpr qsizetype kOpeningSoft = 450;
constexpr qsizetype kOpeningHard = 600;
constexpr int kCacheSize = 64;

struct Range {
    qsizetype start = 0;
    qsizetype end = 0;
};

// One fenced block, with the positions the cut looks at.
struct Fence {
    qsizetype start = 0;
    qsizetype end = 0;
    qsizetype bodyStart = 0;  // after the three backticks, the label and the line feed
    qsizetype first = 0;      // the first code character that is not white space
    qsizetype contentEnd = 0; // after the last code character that is not white space
};

// Groups 1 and 2 of the pattern are the label and the code. For a block at 0 with the label js,
// bodyStart is 0 + 2 + 4 = 6. When the code is all white space, first lands at the end of the code
// and contentEnd at its beginning, so first can be greater than contentEnd.
QList<Fence> fencesOf(const QString &text)
{
    QList<Fence> out;
    auto it = fencedCode().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        Fence f;
        f.start = m.capturedStart();
        f.end = m.capturedEnd();
        f.bodyStart = f.start + m.capturedLength(1) + 4;
        const QStringView code = QStringView(text).mid(m.capturedStart(2), m.capturedLength(2));
        qsizetype lead = 0;
        while (lead < code.size() && isWhiteSpace(code[lead].unicode()))
            ++lead;
        qsizetype kept = code.size();
        while (kept > 0 && isWhiteSpace(code[kept - 1].unicode()))
            --kept;
        f.first = f.bodyStart + lead;
        f.contentEnd = f.bodyStart + kept;
        out.append(f);
    }
    return out;
}

QList<Range> matchesOf(const QRegularExpression &pattern, const QString &text)
{
    QList<Range> out;
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out.append({m.capturedStart(), m.capturedEnd()});
    }
    return out;
}

bool surrogatePairAt(const QString &text, qsizetype at)
{
    return at >= 0 && at + 1 < text.size() && text.at(at).isHighSurrogate() && text.at(at + 1).isLowSurrogate();
}

// A sorted list of positions read with a cursor that only moves forward: each cut starts after the
// previous one, so positions before the current window are never needed again.
struct Boundaries {
    QList<qsizetype> positions;
    qsizetype cursor = 0;
};

// The largest boundary not greater than target when it is at least low, else the smallest one
// greater than target when it is at most high.
std::optional<qsizetype> _nearBoundary(Boundaries &boundaries, qsizetype low, qsizetype target, qsizetype high)
{
    const auto &p = boundaries.positions;
    auto from = p.begin() + boundaries.cursor;
    // The cursor skips everything below low for good, so low must not fall between calls on the
    // same list. With positions 900, 1800 and 2600, low 1000, target 2000 and high 4000 the answer
    // is 1800; without the 1800 it is 2600.
    from = std::lower_bound(from, p.end(), low);
    boundaries.cursor = from - p.begin();
    const auto after = std::upper_bound(from, p.end(), target);
    if (after != from)
        return *(after - 1);
    if (after != p.end() && *after <= high)
        return *after;
    return std::nullopt;
}

// The position after every U+0020 that lies outside the marks.
QList<qsizetype> _spacesOutsideMarks(const QString &text, const QList<Range> &marks)
{
    QList<qsizetype> out;
    const QChar *data = text.constData();
    const qsizetype n = text.size();
    qsizetype mark = 0;
    for (qsizetype i = 0; i < n; ++i) {
        while (mark < marks.size() && marks[mark].end <= i)
            ++mark;
        if (mark < marks.size() && marks[mark].start <= i) {
            // Jumps to the mark's last unit; the loop's own step then lands just after the mark.
            i = marks[mark].end - 1;
            continue;
        }
        if (data[i] == u' ')
            out.append(i + 1);
    }
    return out;
}

bool blankLine(const QChar *data, qsizetype from, qsizetype to)
{
    for (qsizetype i = from; i < to; ++i) {
        if (!isWhiteSpace(data[i].unicode()))
            return false;
    }
    return true;
}

// The fence pairs of a list, walking the fences of the joined text once.
QList<SegmentFence> _fencesFor(const QStringList &segments)
{
    QList<SegmentFence> out;
    out.reserve(segments.size());
    if (segments.size() < 2) {
        out.resize(segments.size());
        return out;
    }
    const QString joined = segments.join(QString());
    auto it = fencedCode().globalMatch(joined);
    std::optional<QRegularExpressionMatch> current;
    if (it.hasNext())
        current = it.next();
    qsizetype a = 0;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const qsizetype b = a + segments[i].size();
        SegmentFence pair;
        while (current && current->capturedStart() < b) {
            const qsizetype start = current->capturedStart();
            const qsizetype bodyStart = start + current->capturedLength(1) + 4;
            const qsizetype bodyEnd = bodyStart + current->capturedLength(2);
            const qsizetype end = current->capturedEnd();
            // A cut counts only within the code, from bodyStart to bodyEnd. With a block at 4
            // labelled js and 20 units of code, the code spans 10 to 30, so a cut at 20 gives the
            // first segment a closing fence and the second an opening one with the label js.
            if (start < a && bodyStart <= a && a <= bodyEnd && a < end)
                pair.openFence = QStringLiteral("```") + trimSpace(current->captured(1));
            if (i + 1 < segments.size() && bodyStart <= b && b <= bodyEnd && b < end)
                pair.closeFence = QStringLiteral("```");
            if (end > b)
                break; // the block goes on into the next segment
            current.reset();
            if (it.hasNext())
                current = it.next();
        }
        out.append(pair);
        a = b;
    }
    return out;
}

// Whether a cut lies strictly inside a range; cuts ascend.
bool crossesCut(const QList<qsizetype> &cuts, qsizetype start, qsizetype end)
{
    // A cut exactly at either end leaves the range whole: with a cut at 450 the range 440 to 460
    // is crossed, while 450 to 470 is not.
    const auto it = std::upper_bound(cuts.begin(), cuts.end(), start);
    return it != cuts.end() && *it < end;
}

// The hash tells apart texts that differ while id, edit date and length stay the same.
struct CacheKey {
    qint64 id = 0;
    std::optional<qint64> editDate;
    qsizetype length = 0;
    quint64 hash = 0;
    friend bool operator==(const CacheKey &, const CacheKey &) = default;
};

struct CacheEntry {
    CacheKey key;
    QString text; // shares the message text's storage, which therefore cannot change or be reused
    Segments segments;
};

// Oldest use first.
std::list<CacheEntry> &cache()
{
    static std::list<CacheEntry> entries;
    return entries;
}

quint64 textHash(const QString &text)
{
    return quint64(qHash(QStringView(text), size_t(0x9e3779b97f4a7c15ULL)));
}

} // namespace

SegmentList::SegmentList(QStringList segments) : _segments(std::move(segments)) {}

QStringList _textSegments(const QString &s, qsizetype soft, qsizetype hard)
{
    const qsizetype n = s.size();
    // A text that fits, the empty one included, comes back whole as one segment.
    if (n <= hard)
        return {s};
    const QChar *data = s.constData();

    const QList<Fence> fences = fencesOf(s);

    // Line starts, and the blank boundaries: the start after each blank line outside a fence.
    Boundaries lineStarts;
    Boundaries blanks;
    {
        qsizetype fence = 0;
        qsizetype lineStart = 0;
        while (lineStart < n) {
            qsizetype feed = s.indexOf(u'\n', lineStart);
            const qsizetype next = feed < 0 ? n : feed + 1;
            lineStarts.positions.append(next);
            while (fence < fences.size() && fences[fence].end <= lineStart)
                ++fence;
            const bool inFence = fence < fences.size() && fences[fence].start <= lineStart;
            if (!inFence && blankLine(data, lineStart, feed < 0 ? n : feed))
                blanks.positions.append(next);
            lineStart = next;
        }
        if (blanks.positions.isEmpty() || blanks.positions.last() != n)
            blanks.positions.append(n);
    }

    // Marks and the spaces outside them, made only when a cut first needs them.
    std::optional<QList<Range>> marks;
    Boundaries spaces;
    qsizetype mark = 0;
    qsizetype fence = 0;

    QStringList out;
    qsizetype o = 0;
    while (o < n) {
        const qsizetype low = o + soft / 2;
        const qsizetype high = std::min(o + hard, n);
        const qsizetype target = std::min(o + soft, high);
        std::optional<qsizetype> found = _nearBoundary(blanks, low, target, high);
        // A tail shorter than soft / 2 has no boundary from low on: with o = 5000, n = 5600 and
        // soft 2000, low is 6000. The rest is then taken whole.
        if (!found && high == n)
            found = n;
        if (!found)
            found = _nearBoundary(lineStarts, low, target, high);
        qsizetype u = 0;
        if (found) {
            u = *found;
        } else {
            if (!marks) {
                marks = matchesOf(messageMarks(true), s);
                spaces.positions = _spacesOutsideMarks(s, *marks);
            }
            // Takes the last space up to high, not the one nearest target, so a text without
            // usable line breaks is cut as late as possible. With no space in range the cut is at
            // high itself.
            const auto &p = spaces.positions;
            auto from = std::lower_bound(p.begin() + spaces.cursor, p.end(), low);
            spaces.cursor = from - p.begin();
            const auto after = std::upper_bound(from, p.end(), high);
            u = after != from ? *(after - 1) : high;
            while (mark < marks->size() && (*marks)[mark].end <= u)
                ++mark;
            // A mark that would be split moves whole into the next segment. One that begins at or
            // before o cannot move, as this segment would be left empty, so it is cut.
            if (mark < marks->size() && (*marks)[mark].start > o && (*marks)[mark].start < u)
                u = (*marks)[mark].start;
        }

        // A cut must not break a fenced block's opening, nor leave its closing backticks alone.
        qsizetype m = u;
        while (fence < fences.size() && fences[fence].end <= u)
            ++fence;
        if (fence < fences.size()) {
            // f is the first block that ends after the cut. Either the cut precedes it, or some of
            // its code is already on this side; the second case needs a repair only when all the
            // code is on this side and just the closing part is left over.
            const Fence &f = fences[fence];
            if (f.start >= u || f.first < u) {
                if (o < f.contentEnd && f.contentEnd <= u && u < f.end) {
                    if (f.end <= high) {
                        m = f.end + (f.end < high && data[f.end] == u'\n' ? 1 : 0);
                    } else {
                        // The block does not fit, so its last line of code goes to the next
                        // segment to stand before the closing backticks. If that is the only line,
                        // or it begins at or before o, just its last character goes, both halves
                        // of a surrogate pair together.
                        const auto &ls = lineStarts.positions;
                        const auto after = std::upper_bound(ls.begin(), ls.end(), f.contentEnd - 1);
                        const qsizetype c = after == ls.begin() ? 0 : *(after - 1);
                        if (c > o && c > f.bodyStart) {
                            m = c;
                        } else {
                            m = surrogatePairAt(s, f.contentEnd - 2) ? f.contentEnd - 2 : f.contentEnd - 1;
                            if (m <= o)
                                m = high;
                        }
                    }
                }
            } else if (o < f.start) {
                // The cut fell before any visible code, so the whole block moves to the next
                // segment.
                m = f.start;
            } else if (f.first < high) {
                // The segment already begins at or inside the block, so it is made longer instead,
                // to the end of the line with the first code character, but not past high.
                const auto &ls = lineStarts.positions;
                const auto after = std::upper_bound(ls.begin(), ls.end(), f.first);
                m = after == ls.end() || *after > high ? high : *after;
            } else {
                m = high;
            }
        }

        if (m < n && data[m - 1].isHighSurrogate() && data[m].isLowSurrogate())
            --m;
        if (m <= o) // only with a hard size under two; never cut an empty segment
            m = high;
        out.append(s.mid(o, m - o));
        o = m;
    }
    return out;
}

QStringList textSegments(const QString &text)
{
    return _textSegments(text, kSoft, kHard);
}

QStringList _openingSegments(const QString &text)
{
    QStringList segments = textSegments(text);
    if (segments.size() < 2)
        return segments;
    const QString &first = segments.first();
    const QStringList pieces = _textSegments(first, kOpeningSoft, kOpeningHard);
    if (pieces.size() < 2)
        return segments;

    QList<qsizetype> cuts;
    // starts[i] is where piece i begins in the first segment; cuts holds the same values without
    // the leading 0. Pieces of 440, 430 and 500 give cuts 440 and 870, and starts 0, 440 and 870.
    QList<qsizetype> starts{0};
    qsizetype at = 0;
    for (qsizetype i = 0; i + 1 < pieces.size(); ++i) {
        at += pieces[i].size();
        cuts.append(at);
        starts.append(at);
    }

    const QRegularExpression &marks = messageMarks(true);
    const QList<Range> firstMarks = matchesOf(marks, first);
    for (const Range &r : firstMarks) {
        if (crossesCut(cuts, r.start, r.end))
            return segments;
    }
    for (const Range &r : matchesOf(heading(), first)) {
        // The range is stretched to the end of the heading's line, so a cut anywhere in that line
        // gives up the recut.
        const qsizetype feed = first.indexOf(u'\n', r.end);
        if (crossesCut(cuts, r.start, feed < 0 ? first.size() : feed))
            return segments;
    }
    for (const Range &r : matchesOf(fencedCode(), first)) {
        if (crossesCut(cuts, r.start, r.end))
            return segments;
    }
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const bool headingStart = heading()
                                      .match(pieces[i], 0, QRegularExpression::NormalMatch,
                                             QRegularExpression::AnchorAtOffsetMatchOption)
                                      .hasMatch();
        // A piece can look like a heading just because the cut put text from the middle of a line
        // at its start.
        if (headingStart && first.at(starts[i] - 1) != u'\n')
            return segments;
    }
    // Every mark a piece finds on its own must be one the whole segment has at the same place.
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        for (const Range &r : matchesOf(marks, pieces[i])) {
            // Piece positions are moved into the first segment: a mark at 5 in a piece starting at
            // 440 must be a mark starting at 445 there, with the same end.
            const Range whole{starts[i] + r.start, starts[i] + r.end};
            const auto it = std::lower_bound(firstMarks.begin(), firstMarks.end(), whole.start,
                                             [](const Range &m, qsizetype start) { return m.start < start; });
            if (it == firstMarks.end() || it->start != whole.start || it->end != whole.end)
                return segments;
        }
    }

    QStringList out = pieces;
    out.append(segments.mid(1));
    return out;
}

Segments segmentsFor(const ChatMessage &message)
{
    const QString &text = message.text;
    auto &entries = cache();
    auto hit = entries.end();
    // A text that still shares the cached copy's storage is that text: no need to hash it again.
    if (text.data_ptr().isMutable()) {
        hit = std::find_if(entries.begin(), entries.end(), [&](const CacheEntry &e) {
            return e.key.id == message.id && e.key.editDate == message.editDate && e.key.length == text.size()
                   && e.text.isSharedWith(text);
        });
    }
    if (hit == entries.end()) {
        const CacheKey key{message.id, message.editDate, text.size(), textHash(text)};
        hit = std::find_if(entries.begin(), entries.end(), [&](const CacheEntry &e) { return e.key == key; });
        if (hit == entries.end()) {
            entries.push_back({key, text, std::make_shared<const SegmentList>(_openingSegments(text))});
            hit = std::prev(entries.end());
        }
    }
    // Moving the entry to the back makes it the newest and keeps its iterator valid, so the
    // trimming below drops older entries and back() is still this one.
    entries.splice(entries.end(), entries, hit);
    while (entries.size() > kCacheSize)
        entries.pop_front();
    return entries.back().segments;
}

SegmentFence segmentFences(const Segments &list, qsizetype index)
{
    if (!list || index < 0 || index >= list->size())
        throw std::out_of_range("segment index outside the list");
    // _fences is mutable, so the const list can be filled here once and each holder of the shared
    // list gets the pairs without another walk.
    if (!list->_fences)
        list->_fences = _fencesFor(list->_segments);
    return list->_fences->at(index);
}

} // namespace doz
