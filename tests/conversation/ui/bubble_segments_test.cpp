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
