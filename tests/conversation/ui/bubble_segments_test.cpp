// Segment bubbles of long messages: the piece each segment draws, the copy of the message it
// shows, and the stamp that decides whether an unchanged segment is used again.

#include "conversation/ui/bubble_fixture.h"

#include "conversation/ui/bubble_segments.h"
#include "conversation/ui/segment_list.h"

namespace doz::test {
namespace {

using BubbleSegmentsTest = BubbleTest;

// A long text of paragraphs: a blank line every few hundred units.
QString paragraphs(qsizetype n)
{
    QString body;
    int i = 0;
    while (body.size() < n)
        body += (++i % 6 == 0) ? QStringLiteral("lorem ipsum dolor.\n\n")
                               : QStringLiteral("lorem ipsum dolor sit amet ");
    return body.left(n);
}

TEST_F(BubbleSegmentsTest, StampsChangeOnlyOnTheSegmentsThatShowTheChange)
{
    ChatMessage long_ = message(kBot, 5, true, paragraphs(12000));
    long_.editDate = 100;
    state->chatsState().putWindow(kBot, {long_}, true);
    const int count = int(segmentsFor(long_)->size());
    ASSERT_GE(count, 3);
    const auto stamps = [&](const ChatMessage &m, std::optional<FindHighlight> light = std::nullopt) {
        state->chatsState().putWindow(kBot, {m}, true);
        QList<SegmentStamp> out;
        for (int seg = 0; seg < count; ++seg) {
            BubbleInputs in = inputs({m});
            in.segment = seg;
            in.segmentCount = count;
            in.highlight = light;
            out.append(_segmentStamp(in));
        }
        return out;
    };
    const QList<SegmentStamp> before = stamps(long_);

    ChatMessage reacted = long_;
    reacted.reaction = QStringLiteral("👍");
    ChatMessage redated = long_;
    redated.editDate = 200;
    ChatMessage edited = long_;
    edited.edited = true;
    struct Case {
        const char *what;
        QList<SegmentStamp> after;
        QList<bool> changed; // first, middle, last
    };
    QList<Case> cases = {
        {"reaction", stamps(reacted), {false, false, true}},
        {"edit date", stamps(redated), {false, false, false}},
        {"edited flag", stamps(edited), {false, false, true}},
        {"find highlight", stamps(long_, FindHighlight({QStringLiteral("lorem")}, false)), {true, true, true}},
    };
    DozPalette::setCurrent(DozPalette::light());
    cases.append({"theme", stamps(long_), {true, true, true}});
    DozPalette::setCurrent(DozPalette::dark());
    for (const Case &c : cases) {
        EXPECT_EQ(!(c.after.first() == before.first()), c.changed[0]) << c.what;
        EXPECT_EQ(!(c.after[1] == before[1]), c.changed[1]) << c.what;
        EXPECT_EQ(!(c.after.last() == before.last()), c.changed[2]) << c.what;
    }
}

TEST_F(BubbleSegmentsTest, APieceGetsItsFencesAndAParagraphGapOnlyAfterABlankLine)
{
    // A code block cut between two segments, then paragraphs.
    QString code = QStringLiteral("```cpp\n");
    while (code.size() < 5000)
        code += QStringLiteral("int value = compute(other, more);\n");
    code += QStringLiteral("```\n");
    ChatMessage fenced = message(kBot, 7, true, paragraphs(1500) + code + paragraphs(3000));
    const Segments segments = segmentsFor(fenced);
    ASSERT_GE(segments->size(), 3);
    int opened = -1;
    for (int i = 1; i < segments->size() && opened < 0; ++i)
        if (segmentFences(segments, i).openFence)
            opened = i;
    ASSERT_GT(opened, 0) << "some segment starts inside the block";
    const SegmentContent inside = _segmentContent(fenced, opened, int(segments->size()), fenced.text);
    EXPECT_TRUE(inside.piece.startsWith(QStringLiteral("```cpp\n"))) << "the opening fence line first";
    EXPECT_FALSE(inside.join) << "no gap after a cut inside a fence";

    ChatMessage prose = message(kBot, 8, true, paragraphs(9000));
    const Segments cut = segmentsFor(prose);
    for (int i = 0; i < cut->size(); ++i) {
        const SegmentContent content = _segmentContent(prose, i, int(cut->size()), prose.text);
        EXPECT_EQ(content.piece, cut->at(i)) << i;
        EXPECT_EQ(content.join, i > 0 && cut->at(i - 1).endsWith(QStringLiteral("\n\n"))) << i;
    }
    // A shown text shorter than the message shortens or empties the last pieces.
    const SegmentContent last = _segmentContent(prose, int(cut->size()) - 1, int(cut->size()), prose.text.left(10));
    EXPECT_TRUE(last.piece.isEmpty());
}

TEST_F(BubbleSegmentsTest, ASegmentShowsTheWindowsCopyElseTheOneItWasMadeWith)
{
    ChatMessage made = message(kBot, 9, true, paragraphs(6000));
    ChatMessage current = made;
    current.reaction = QStringLiteral("❤");
    state->chatsState().putWindow(kBot, {current}, true);
    BubbleInputs in = inputs({made});
    in.segmentCount = 2;
    EXPECT_EQ(segmentMessages(in).first().reaction, QStringLiteral("❤"));
    state->chatsState().putWindow(kBot, {}, true); // trimmed away
    EXPECT_EQ(segmentMessages(in).first().reaction, QString());
}

} // namespace
} // namespace doz::test
