/*
 * Builds a new span tree with the found words lit and leaves the given one untouched.
 * highlightSpans joins the plain text of all spans, gets the hit ranges in it from the shared
 * cache and hands them to one Splitter, which cuts the spans along them. The Splitter must walk
 * the tree just as appendPlain does: own text, then children, one character for an object. If the
 * two walks differ, the light falls on the wrong letters.
 */
#include "search/ui/highlight_span.h"

#include <QBrush>
#include <QColor>

#include <algorithm>
#include <utility>

namespace doz {

namespace {

constexpr char16_t kObjectChar = 0xFFFC;
constexpr int kCurrentUnderline = 2;

// Splits spans along the ranges, with one running offset into the plain text of the whole tree.
class Splitter {
public:
    Splitter(const HighlightRanges &ranges, QTextCharFormat lit) : _ranges(ranges), _lit(std::move(lit)) {}

    // Must be called once for each span, in reading order, since every call moves the running
    // offset on.
    SpanRef split(const SpanRef &span)
    {
        if (!span->isText()) {
            // An object takes one place, the U+FFFC that appendPlain writes for it.
            ++_offset;
            return span;
        }
        QList<SpanRef> pieces;
        const QString text = span->ownText().value_or(QString());
        const qsizetype n = text.size();
        if (n > 0) {
            const qsizetype base = _offset;
            qsizetype at = 0;
            for (const auto &[start, length] : _ranges) {
                // The range is moved into this span and cut to it. With base 5, the text "hello"
                // and a range at 8 of length 4, from is 3 and to is 5: "hel" stays plain and "lo"
                // is lit. The next span, at base 10, lights its first two characters.
                const qsizetype from = std::clamp<qsizetype>(start - base, 0, n);
                const qsizetype to = std::clamp<qsizetype>(start + length - base, 0, n);
                // A range wholly before or after this span shrinks to nothing. The loop relies on
                // ranges that ascend and do not overlap, as `at` only moves forward.
                if (from >= to)
                    continue;
                if (from > at)
                    pieces.append(piece(*span, text.sliced(at, from - at), {}));
                pieces.append(piece(*span, text.sliced(from, to - from), _lit));
                at = to;
            }
            if (!pieces.isEmpty() && at < n)
                pieces.append(piece(*span, text.sliced(at), {}));
            // The own text is counted before the children are visited, because it precedes them in
            // the plain text.
            _offset += n;
        }
        bool childrenSame = true;
        QList<SpanRef> children;
        children.reserve(span->children().size());
        for (const SpanRef &child : span->children()) {
            children.append(split(child));
            // This compares pointers: a child without a hit comes back as the same object.
            childrenSame = childrenSame && children.last() == child;
        }
        if (pieces.isEmpty() && childrenSame)
            return span;
        const bool lit = !pieces.isEmpty();
        pieces.append(children);
        // When the own text was cut, its pieces go before the children and the text itself is left
        // out, or it would appear twice. The format stays on this outer span.
        return std::make_shared<const InlineSpan>(InlineSpan::Init{InlineSpan::Kind::text,
                                                                   lit ? std::nullopt : span->ownText(), span->format(),
                                                                   std::move(pieces), span->key(), span->cursor()});
    }

private:
    // A piece keeps the tap target and cursor of its span; its own format is empty or the lit one.
    static SpanRef piece(const InlineSpan &of, QString text, QTextCharFormat format)
    {
        return std::make_shared<const InlineSpan>(
            InlineSpan::Init{InlineSpan::Kind::text, std::move(text), std::move(format), {}, of.key(), of.cursor()});
    }

    // Only a reference, so the caller's ranges must outlive the splitter.
    const HighlightRanges &_ranges;
    const QTextCharFormat _lit;
    qsizetype _offset = 0;
};

} // namespace

InlineSpan::InlineSpan(Init init)
    : _kind(init.kind), _text(std::move(init.text)), _format(std::move(init.format)),
      _children(std::move(init.children)), _key(std::move(init.key)), _cursor(init.cursor)
{
}

SpanRef InlineSpan::text(std::optional<QString> text, QTextCharFormat format, QList<SpanRef> children, QString key,
                         std::optional<Qt::CursorShape> cursor)
{
    return std::make_shared<const InlineSpan>(
        Init{Kind::text, std::move(text), std::move(format), std::move(children), std::move(key), cursor});
}

SpanRef InlineSpan::object(QString key, QTextCharFormat format, std::optional<Qt::CursorShape> cursor)
{
    return std::make_shared<const InlineSpan>(
        Init{Kind::object, std::nullopt, std::move(format), {}, std::move(key), cursor});
}

void InlineSpan::appendPlain(QString &out) const
{
    if (_kind == Kind::object) {
        out.append(QChar(kObjectChar));
        return;
    }
    if (_text)
        out.append(*_text);
    for (const SpanRef &child : _children)
        child->appendPlain(out);
}

QString InlineSpan::plainText() const
{
    QString out;
    appendPlain(out);
    return out;
}

QTextCharFormat highlightFormat(bool current, const DozPalette &palette)
{
    QTextCharFormat f;
    const QColor accent = QColor::fromRgba(palette.teal);
    f.setFontWeight(700);
    f.setForeground(QBrush(accent));
    if (current) {
        f.setFontUnderline(true);
        f.setUnderlineColor(accent);
        f.setProperty(kUnderlineThicknessProperty, kCurrentUnderline);
    }
    return f;
}

QList<SpanRef> highlightSpans(const QList<SpanRef> &spans, const std::optional<FindHighlight> &highlight,
                              const DozPalette &palette)
{
    if (!highlight || highlight->words().isEmpty())
        return spans;
    QString plain;
    // The texts are joined before the search, so a word that runs across two spans is still found.
    for (const SpanRef &span : spans)
        plain.append(span->plainText());
    const HighlightRanges ranges = HighlightCache::shared().ranges(plain, highlight->words());
    if (ranges.isEmpty())
        return spans;
    // One splitter serves the whole list, because the ranges count from the start of the joined
    // text.
    Splitter splitter(ranges, highlightFormat(highlight->current(), palette));
    QList<SpanRef> out;
    out.reserve(spans.size());
    for (const SpanRef &span : spans)
        out.append(splitter.split(span));
    return out;
}

SpanRef highlightText(const QString &text, const QTextCharFormat &style, const std::optional<FindHighlight> &highlight,
                      const DozPalette &palette)
{
    // The outer span carries only the style; without a hit its single child is the plain text
    // span.
    return InlineSpan::text(std::nullopt, style, highlightSpans({InlineSpan::text(text)}, highlight, palette));
}

} // namespace doz
