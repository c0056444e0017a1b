/*
 * Checks how search words are lit inside a tree of text spans. A list of spans goes through
 * highlightSpans() with an optional FindHighlight, and the result is read back through pieces(),
 * which turns the children of a split span into a string with brackets around the lit ones. The
 * cases follow hit offsets across pictures and span borders, the identity of spans that were not
 * hit, and the format that highlightText() and highlightFormat() give a hit. Colours are expected
 * from the light palette except where the dark one is named.
 */
#include "appearance/doz_palette.h"
#include "search/fold.h"
#include "search/ui/highlight_span.h"

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>
#include <QTextCharFormat>

#include <gtest/gtest.h>

#include <optional>

using namespace doz;

namespace {

const DozPalette &palette()
{
    return DozPalette::light();
}

std::optional<FindHighlight> find(QStringList words, bool current = false)
{
    return FindHighlight(std::move(words), current);
}

// Weight and colour must both match, so a bold piece in another colour does not count as lit.
bool isLit(const SpanRef &span)
{
    return span->format().fontWeight() == 700
           && span->format().foreground().color() == QColor::fromRgba(palette().teal);
}

// The pieces of a split span as text, lit ones in brackets.
QString pieces(const SpanRef &span)
{
    // Only direct children are read: an unsplit span gives an empty string, and a nested span has
    // to be passed in by itself.
    QString out;
    for (const SpanRef &child : span->children())
        out += isLit(child) ? u'[' + child->ownText().value_or(QString()) + u']' : child->ownText().value_or(QString());
    return out;
}

TEST(HighlightSpans, APictureCountsOneCharacterSoLaterHitsLandRight)
{
    QTextCharFormat italic;
    italic.setFontItalic(true);
    // This text takes indexes 0 to 8 and the picture index 9, so “Chào” starts at 10. Were the
    // picture left out of the count, the second hit would be shifted by one.
    const SpanRef first = InlineSpan::text(u"xin chào "_qs);
    const SpanRef picture = InlineSpan::object(u"file-7"_qs);
    const SpanRef second = InlineSpan::text(u"Chào bạn"_qs, italic, {}, u"mention-3"_qs, Qt::PointingHandCursor);
    const auto out = highlightSpans({first, picture, second}, find({u"chao"_qs}), palette());

    ASSERT_EQ(out.size(), 3);
    EXPECT_EQ(pieces(out[0]), u"xin [chào] "_qs);
    EXPECT_EQ(out[1], picture);
    EXPECT_EQ(pieces(out[2]), u"[Chào] bạn"_qs);
    // The split span keeps its style, tap target and cursor and drops its own text; every piece
    // keeps the tap target and cursor, and a plain piece has no style of its own.
    EXPECT_FALSE(out[2]->ownText().has_value());
    EXPECT_TRUE(out[2]->format().fontItalic());
    EXPECT_EQ(out[2]->key(), u"mention-3"_qs);
    for (const SpanRef &piece : out[2]->children()) {
        EXPECT_EQ(piece->key(), u"mention-3"_qs);
        EXPECT_EQ(piece->cursor(), Qt::PointingHandCursor);
    }
    EXPECT_TRUE(out[2]->children()[1]->format().properties().isEmpty());
    EXPECT_EQ(InlineSpan::text(std::nullopt, {}, out)->plainText(), u"xin chào \uFFFCChào bạn"_qs);
}

TEST(HighlightSpans, SpansWithoutAHitComeBackAsTheSameObjects)
{
    const SpanRef quiet = InlineSpan::text(u"không có gì"_qs);
    const SpanRef inner = InlineSpan::text(u", đây"_qs);
    const SpanRef nested = InlineSpan::text(u"ở "_qs, {}, {InlineSpan::text(u"Đà Nẵng"_qs), inner});
    const QList<SpanRef> spans{quiet, InlineSpan::object(u"p"_qs), nested};

    // No highlight at all, a highlight without words, and a word that occurs nowhere must all hand
    // back the input objects.
    for (const auto &highlight : {std::optional<FindHighlight>(), find({}), find({u"hue"_qs})}) {
        const auto out = highlightSpans(spans, highlight, palette());
        ASSERT_EQ(out.size(), spans.size());
        for (int i = 0; i < spans.size(); ++i)
            EXPECT_EQ(out[i], spans[i]);
    }

    // A hit deep in one child: the parent is new and keeps its own text, siblings stay the same.
    const auto out = highlightSpans(spans, find({u"nang"_qs}), palette());
    EXPECT_EQ(out[0], quiet);
    ASSERT_NE(out[2], nested);
    EXPECT_EQ(out[2]->ownText(), std::optional<QString>(u"ở "_qs));
    ASSERT_EQ(out[2]->children().size(), 2);
    EXPECT_EQ(pieces(out[2]->children()[0]), u"Đà [Nẵng]"_qs);
    EXPECT_EQ(out[2]->children()[1], inner);
}

TEST(HighlightSpans, ARangeAcrossSpansIsLitInEach)
{
    // The two words are joined over the space between them: one lit stretch of 8 characters, 4 in
    // the first span and 4 in the second, so the space is lit too.
    const auto out = highlightSpans({InlineSpan::text(u"xin "_qs), InlineSpan::text(u"chào các bạn"_qs)},
                                    find({u"xin"_qs, u"chao"_qs}), palette());
    EXPECT_EQ(pieces(out[0]), u"[xin ]"_qs);
    EXPECT_EQ(pieces(out[1]), u"[chào] các bạn"_qs);
}

TEST(HighlightText, WrapsTheTextInTheStyleAndMarksTheCurrentHit)
{
    QTextCharFormat style;
    style.setFontPointSize(13);
    const SpanRef plain = highlightText(u"hẹn gặp lại"_qs, style, std::nullopt, palette());
    EXPECT_EQ(plain->format(), style);
    ASSERT_EQ(plain->children().size(), 1);
    EXPECT_EQ(plain->children()[0]->ownText(), std::optional<QString>(u"hẹn gặp lại"_qs));

    const SpanRef lit = highlightText(u"hẹn gặp lại"_qs, style, find({u"gap"_qs}, true), palette());
    ASSERT_EQ(lit->children().size(), 1);
    EXPECT_EQ(pieces(lit->children()[0]), u"hẹn [gặp] lại"_qs);
    // The outer span carries the style, its one child is the split text, and piece 1 of that child
    // is the hit between two plain pieces.
    const QTextCharFormat hit = lit->children()[0]->children()[1]->format();
    EXPECT_TRUE(hit.fontUnderline());
    EXPECT_EQ(hit.underlineColor(), QColor::fromRgba(palette().teal));
    EXPECT_EQ(hit.property(kUnderlineThicknessProperty).toInt(), 2);

    const QTextCharFormat notCurrent = highlightFormat(false, DozPalette::dark());
    EXPECT_FALSE(notCurrent.fontUnderline());
    EXPECT_FALSE(notCurrent.hasProperty(kUnderlineThicknessProperty));
    EXPECT_EQ(notCurrent.foreground().color(), QColor::fromRgba(DozPalette::dark().teal));
}

} // namespace
