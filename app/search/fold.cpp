#include "search/fold.h"

#include "search/fold_tables.h"

#include <QChar>
#include <QMutexLocker>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <bit>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace doz {

namespace {

constexpr int kWordLimit = 32; // code points kept of one query word
constexpr int kQueryWords = 8;

// Basic Latin folded: letters to lower case, digits kept, everything else a separator.
constexpr std::array<char16_t, 128> kAscii = [] {
    std::array<char16_t, 128> t{};
    for (int c = 0; c < 128; ++c) {
        if (c >= 'A' && c <= 'Z')
            t[c] = char16_t(c + 32);
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            t[c] = char16_t(c);
        else
            t[c] = u' ';
    }
    return t;
}();

// The code point at i (a lone surrogate counts as a code point) and its length in UTF-16 units.
inline char32_t codePointAt(const char16_t *p, qsizetype i, qsizetype n, int &units)
{
    const char16_t u = p[i];
    if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
        units = 2;
        return QChar::surrogateToUcs4(u, p[i + 1]);
    }
    units = 1;
    return u;
}

// Writes the fold of c (looked up as v, not a separator) at out; returns the units written.
inline int writeFold(char32_t c, std::uint16_t v, char16_t *out)
{
    if (v == fold_tables::kDropped)
        return 0;
    const char32_t f = v == fold_tables::kSelf ? c : ((c & ~char32_t(0xFFFF)) | v);
    if (f < 0x10000) {
        out[0] = char16_t(f);
        return 1;
    }
    out[0] = QChar::highSurrogate(f);
    out[1] = QChar::lowSurrogate(f);
    return 2;
}

bool isOneCodePoint(QStringView s)
{
    return s.size() == 1
           || (s.size() == 2 && QChar::isHighSurrogate(s[0].unicode()) && QChar::isLowSurrogate(s[1].unicode()));
}

// A query word ready for matching: a one-code-point word matches only an equal word, a longer one
// every word it begins; an empty one nothing.
struct QueryWord {
    QueryWord() = default;
    explicit QueryWord(const QString &word)
        : units(reinterpret_cast<const char16_t *>(word.utf16())), size(word.size()), single(isOneCodePoint(word))
    {
    }

    bool matches(QStringView word) const
    {
        // Most words differ in their first unit; that test comes first and costs no call.
        if (size == 0 || word.size() < size || word.utf16()[0] != units[0])
            return false;
        if (single && word.size() != size)
            return false;
        return std::equal(units + 1, units + size, word.utf16() + 1);
    }

    const char16_t *units = nullptr;
    qsizetype size = 0;
    bool single = false;
};

QVarLengthArray<QueryWord, 8> prepare(const QStringList &words)
{
    QVarLengthArray<QueryWord, 8> out;
    for (const QString &w : words)
        out.append(QueryWord(w));
    return out;
}

bool isGapSpace(char16_t c)
{
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680
           || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

} // namespace

Folded fold(QStringView text)
{
    const qsizetype n = text.size();
    const char16_t *in = text.utf16();
    // A fold never takes more units than its code point: folds keep their plane.
    QString out(n, Qt::Uninitialized);
    char16_t *o = reinterpret_cast<char16_t *>(out.data());
    char16_t *const begin = o;
    qsizetype i = 0;
    while (i < n) {
        const char16_t u = in[i];
        if (u < 128) {
            *o++ = kAscii[u];
            ++i;
            continue;
        }
        int units;
        const char32_t c = codePointAt(in, i, n, units);
        i += units;
        const std::uint16_t v = fold_tables::lookup(c);
        if (v == fold_tables::kSeparator)
            *o++ = u' ';
        else
            o += writeFold(c, v, o);
    }
    out.truncate(o - begin);
    return {out};
}

bool WordSpans::next(WordSpan &span)
{
    const qsizetype n = _text.size();
    const char16_t *in = _text.utf16();
    int units;
    while (_pos < n) {
        const char16_t first = in[_pos];
        if (first < 128) {
            if (kAscii[first] == u' ') {
                ++_pos;
                continue;
            }
        } else if (fold_tables::lookup(codePointAt(in, _pos, n, units)) == fold_tables::kSeparator) {
            _pos += units;
            continue;
        }
        // A word starts here; its fold is never longer than the rest of the text.
        const qsizetype start = _pos;
        if (_capacity < n - start) {
            _word = std::make_unique_for_overwrite<char16_t[]>(n - start);
            _capacity = n - start;
        }
        char16_t *const word = _word.get();
        char16_t *o = word;
        while (_pos < n) {
            const char16_t u = in[_pos];
            if (u < 128) {
                const char16_t f = kAscii[u];
                if (f == u' ')
                    break;
                *o++ = f;
                ++_pos;
                continue;
            }
            const char32_t c = codePointAt(in, _pos, n, units);
            const std::uint16_t v = fold_tables::lookup(c);
            if (v == fold_tables::kSeparator)
                break;
            o += writeFold(c, v, o);
            _pos += units;
        }
        if (o == word)
            continue; // only dropped marks
        span.word = QStringView(word, o - word);
        span.start = start;
        span.end = _pos;
        return true;
    }
    return false;
}

QStringList foldWords(QStringView query)
{
    QStringList out;
    WordSpans spans(query);
    WordSpan span;
    while (out.size() < kQueryWords && spans.next(span)) {
        const QStringView word = span.word;
        qsizetype units = 0;
        for (int points = 0; points < kWordLimit && units < word.size(); ++points)
            units += QChar::isHighSurrogate(word[units].unicode()) && units + 1 < word.size()
                             && QChar::isLowSurrogate(word[units + 1].unicode())
                         ? 2
                         : 1;
        const QString cut = word.first(units).toString();
        if (!out.contains(cut))
            out.append(cut);
    }
    return out;
}

bool hasAll(QStringView text, const QStringList &words)
{
    if (words.isEmpty())
        return true;
    const auto query = prepare(words);
    QVarLengthArray<bool, 8> found(query.size(), false);
    qsizetype missing = query.size();
    WordSpans spans(text);
    WordSpan span;
    while (missing > 0 && spans.next(span)) {
        for (qsizetype i = 0; i < query.size(); ++i) {
            if (!found[i] && query[i].matches(span.word)) {
                found[i] = true;
                --missing;
            }
        }
    }
    return missing == 0;
}

bool isHighlightGap(QStringView between)
{
    if (between.size() == 1) {
        const char16_t c = between[0].unicode();
        if (c == u'-' || c == u'_' || c == u'.' || c == u'/')
            return true;
    }
    if (between.isEmpty())
        return false;
    for (QChar c : between)
        if (!isGapSpace(c.unicode()))
            return false;
    return true;
}

namespace {

// Collects lit words in text order into ranges, joining neighbours across a gap.
class RangeJoiner {
public:
    explicit RangeJoiner(QStringView text) : _text(text) {}

    void add(qsizetype start, qsizetype end)
    {
        if (_lastEnd >= 0 && isHighlightGap(_text.sliced(_lastEnd, start - _lastEnd))) {
            out.last().second = int(end - _lastStart);
        } else {
            _lastStart = start;
            out.append({int(start), int(end - start)});
        }
        _lastEnd = end;
    }

    HighlightRanges out;

private:
    QStringView _text;
    qsizetype _lastStart = -1;
    qsizetype _lastEnd = -1;
};

bool matchesAny(const QVarLengthArray<QueryWord, 8> &query, QStringView word)
{
    for (const QueryWord &q : query)
        if (q.matches(word))
            return true;
    return false;
}

// The text folded unit for unit, so that offsets stay those of the text: a separator is one
// space per unit, a dropped mark is 0. Returns false (and stops) at the first dropped mark.
bool foldInPlace(QStringView text, char16_t *out)
{
    const qsizetype n = text.size();
    const char16_t *in = text.utf16();
    qsizetype i = 0;
    while (i < n) {
        const char16_t u = in[i];
        if (u < 128) {
            out[i++] = kAscii[u];
            continue;
        }
        int units;
        const char32_t c = codePointAt(in, i, n, units);
        const std::uint16_t v = fold_tables::lookup(c);
        if (v == fold_tables::kDropped)
            return false;
        if (v == fold_tables::kSeparator) {
            out[i] = u' ';
            out[i + units - 1] = u' ';
        } else {
            writeFold(c, v, out + i); // same plane, so as many units as the code point
        }
        i += units;
    }
    return true;
}

// Bit j set where the unit at j is a space; units from width on count as spaces.
quint64 spaceMask(const char16_t *p, int width)
{
    quint64 mask = width == 64 ? 0 : ~quint64(0) << width;
    for (int j = 0; j < width; ++j)
        mask |= quint64(p[j] == u' ') << j;
    return mask;
}

quint64 spaceMask64(const char16_t *p)
{
#ifdef __SSE2__
    const __m128i space = _mm_set1_epi16(0x20);
    quint64 mask = 0;
    for (int j = 0; j < 64; j += 16) {
        const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + j)), space);
        const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + j + 8)), space);
        mask |= quint64(unsigned(_mm_movemask_epi8(_mm_packs_epi16(a, b)))) << j;
    }
    return mask;
#else
    return spaceMask(p, 64);
#endif
}

// The walk as written: every word of the text, folded.
HighlightRanges highlightsByWords(QStringView text, const QVarLengthArray<QueryWord, 8> &query)
{
    RangeJoiner joiner(text);
    WordSpans spans(text);
    WordSpan span;
    while (spans.next(span))
        if (matchesAny(query, span.word))
            joiner.add(span.start, span.end);
    return joiner.out;
}

} // namespace

HighlightRanges highlights(QStringView text, const QStringList &words)
{
    if (words.isEmpty() || text.isEmpty())
        return {};
    const auto query = prepare(words);
    // The same result without visiting every word: the text folded unit for unit, word starts found
    // sixty-four units at a time, and only words that begin like a query word read whole. A text
    // with dropped marks has words whose fold is shorter than they are; it takes the plain walk.
    const qsizetype n = text.size();
    QVarLengthArray<char16_t, 1024> folded(n);
    char16_t *f = folded.data();
    if (!foldInPlace(text, f))
        return highlightsByWords(text, query);
    QVarLengthArray<char16_t, 8> firstUnits;
    for (const QueryWord &q : query)
        if (q.size > 0)
            firstUnits.append(q.units[0]);
    RangeJoiner joiner(text);
    quint64 previousTop = 1; // the text's start counts as a separator before it
    for (qsizetype block = 0; block < n; block += 64) {
        const int width = int(std::min<qsizetype>(64, n - block));
        const quint64 separators = width == 64 ? spaceMask64(f + block) : spaceMask(f + block, width);
        quint64 starts = ~separators & ((separators << 1) | previousTop);
        previousTop = separators >> 63;
        while (starts) {
            const qsizetype start = block + std::countr_zero(starts);
            starts &= starts - 1;
            if (std::find(firstUnits.begin(), firstUnits.end(), f[start]) == firstUnits.end())
                continue;
            qsizetype end = start + 1;
            while (end < n && f[end] != u' ')
                ++end;
            if (matchesAny(query, QStringView(f + start, end - start)))
                joiner.add(start, end);
        }
    }
    return joiner.out;
}

size_t qHash(const FindHighlight &highlight, size_t seed)
{
    return qHashMulti(seed, highlight.current(), qHashRange(highlight.words().begin(), highlight.words().end()));
}

HighlightRanges HighlightCache::ranges(const QString &text, const QStringList &words)
{
    Key key{text, words.join(u' ')};
    {
        QMutexLocker lock(&_mutex);
        if (const auto it = _index.constFind(key); it != _index.cend()) {
            _order.splice(_order.begin(), _order, *it);
            return (*it)->second;
        }
    }
    // Computed outside the lock; a second thread computing the same pair stores it once.
    HighlightRanges found = highlights(text, words);
    QMutexLocker lock(&_mutex);
    if (_index.contains(key))
        return found;
    if (int(_order.size()) >= _capacity) {
        _index.remove(_order.back().first);
        _order.pop_back();
    }
    _order.emplace_front(key, found);
    _index.insert(std::move(key), _order.begin());
    return found;
}

int HighlightCache::size() const
{
    QMutexLocker lock(&_mutex);
    return int(_order.size());
}

bool HighlightCache::contains(const QString &text, const QStringList &words) const
{
    QMutexLocker lock(&_mutex);
    return _index.contains(Key{text, words.join(u' ')});
}

void HighlightCache::clear()
{
    QMutexLocker lock(&_mutex);
    _index.clear();
    _order.clear();
}

HighlightCache &HighlightCache::shared()
{
    static HighlightCache cache(512);
    return cache;
}

} // namespace doz
