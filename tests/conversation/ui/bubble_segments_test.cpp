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
    state->_session().chats._windows.insert(kBot, {long_});
    const int count = int(segmentsFor(long_)->size());
    ASSERT_GE(count, 3);
    const auto stamps = [&](const ChatMessage &m, std::optional<FindHighlight> light = std::nullopt) {
        state->_session().chats._windows.insert(kBot, {m});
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

TEST_F(BubbleSegmentsTest, ASegmentShowsTheWindowsCopyElseTheOneItWasMadeWith)
{
    ChatMessage made = message(kBot, 9, true, paragraphs(6000));
    ChatMessage current = made;
    current.reaction = QStringLiteral("❤");
    state->_session().chats._windows.insert(kBot, {current});
    BubbleInputs in = inputs({made});
    in.segmentCount = 2;
    EXPECT_EQ(segmentMessages(in).first().reaction, QStringLiteral("❤"));
    state->_session().chats._windows.insert(kBot, {}); // trimmed away
    EXPECT_EQ(segmentMessages(in).first().reaction, QString());
}

} // namespace
} // namespace doz::test
