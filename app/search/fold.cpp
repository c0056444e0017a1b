#include "search/fold.h"

#include "search/fold_tables.h"

#include <QChar>
#include <QMutexLocker>
#include <QVarLengthArray>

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

bool isOneCodePoint(const QString &s)
{
    return s.size() == 1
           || (s.size() == 2 && QChar::isHighSurrogate(s[0].unicode()) && QChar::isLowSurrogate(s[1].unicode()));
}

bool matches(const QString &word, const QString &query)
{
    if (query.isEmpty())
        return false;
    if (isOneCodePoint(query))
        return word == query;
    return word.startsWith(query);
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
    while (_pos < n) {
        int units;
        char32_t c = codePointAt(in, _pos, n, units);
        std::uint16_t v = fold_tables::lookup(c);
        if (v == fold_tables::kSeparator) {
            _pos += units;
            continue;
        }
        const qsizetype start = _pos;
        span.word.resize(0);
        char16_t buf[2];
        for (;;) {
            const int written = writeFold(c, v, buf);
            span.word.append(reinterpret_cast<const QChar *>(buf), written);
            _pos += units;
            if (_pos >= n)
                break;
            c = codePointAt(in, _pos, n, units);
            v = fold_tables::lookup(c);
            if (v == fold_tables::kSeparator)
                break;
        }
        if (span.word.isEmpty())
            continue; // only dropped marks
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
        QString word = span.word;
        qsizetype units = 0;
        for (int points = 0; points < kWordLimit && units < word.size(); ++points)
            units += QChar::isHighSurrogate(word[units].unicode()) && units + 1 < word.size()
                             && QChar::isLowSurrogate(word[units + 1].unicode())
                         ? 2
                         : 1;
        word.truncate(units);
        if (!out.contains(word))
            out.append(word);
    }
    return out;
}

bool hasAll(QStringView text, const QStringList &words)
{
    if (words.isEmpty())
        return true;
    QVarLengthArray<bool, 16> found(words.size(), false);
    qsizetype missing = words.size();
    WordSpans spans(text);
    WordSpan span;
    while (missing > 0 && spans.next(span)) {
        for (qsizetype i = 0; i < words.size(); ++i) {
            if (!found[i] && matches(span.word, words[i])) {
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
    qsizetype lastStart = -1;
    qsizetype lastEnd = -1;
    WordSpans spans(text);
    WordSpan span;
    while (spans.next(span)) {
        bool lit = false;
        for (const QString &w : words) {
            if (matches(span.word, w)) {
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
