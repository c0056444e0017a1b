#include "search/fold.h"

#include "search/fold_tables.h"

#include <QChar>
#include <QMutexLocker>
#include <QVarLengthArray>

#include <algorithm>
#include <array>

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

HighlightRanges highlights(QStringView text, const QStringList &words)
{
    HighlightRanges out;
    if (words.isEmpty())
        return out;
    const auto query = prepare(words);
    qsizetype lastStart = -1;
    qsizetype lastEnd = -1;
    WordSpans spans(text);
    WordSpan span;
    while (spans.next(span)) {
        bool lit = false;
        for (const QueryWord &q : query) {
            if (q.matches(span.word)) {
                lit = true;
                break;
            }
        }
        if (!lit)
            continue;
        if (lastEnd >= 0 && isHighlightGap(text.sliced(lastEnd, span.start - lastEnd))) {
            out.last().second = int(span.end - lastStart);
        } else {
            lastStart = span.start;
            out.append({int(span.start), int(span.end - span.start)});
        }
        lastEnd = span.end;
    }
    return out;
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
