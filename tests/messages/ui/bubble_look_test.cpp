// The measures every message bubble shares, and the size text of its files.

#include "messages/ui/bubble_look.h"
#include "messages/ui/pictures.h"

#include <gtest/gtest.h>

#include <utility>

namespace doz::test {
namespace {

// Two tables of inputs and expected results pin down the widths of a bubble for narrow, middle and
// wide windows, and the rounding of file sizes.
TEST(BubbleWidths, FollowTheWindow)
{
    struct Case {
        qreal window;
        BubbleWidths widths;
    };
    const Case cases[] = {{300, {260, 236, 236, 220}}, {500, {430, 406, 300, 220}}, {1200, {760, 420, 300, 220}}};
    for (const Case &c : cases)
        EXPECT_EQ(bubbleWidths(c.window), c.widths) << c.window;
}

TEST(SizeLabel, KilobytesRoundUpAndMegabytesKeepOneDecimal)
{
    // Units are of 1024: one byte counts as a whole kilobyte, megabytes start at 1,048,576, and
    // 5,500,000 bytes are 5.245 MB, shown as 5.2.
    const std::pair<qint64, QString> cases[] = {{0, "0 KB"},           {1, "1 KB"},
                                                {1'000, "1 KB"},       {1'048'575, "1024 KB"},
                                                {1'048'576, "1.0 MB"}, {5'500'000, "5.2 MB"}};
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(_size(bytes), text) << bytes;
}

} // namespace
} // namespace doz::test
