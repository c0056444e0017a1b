// The one call clock format.

#include "voice_chat/clock_label.h"

#include <gtest/gtest.h>

#include <chrono>

namespace doz::test {
namespace {

using namespace std::chrono_literals;

// Checks the call clock's text at its limits and where the hours appear.
TEST(ClockLabelTest, MinutesUnpaddedHoursAfterAndCutAtBothEnds)
{
    struct Case {
        std::chrono::microseconds at;
        const char *shown;
    };
    // Fractions are cut, so 59.9 s shows 0:59; 725 s is 12:05, negative times show 0:00 and 100
    // hours stops at 99:59:59.
    for (const Case &c : {Case{0s, "0:00"}, Case{59'900ms, "0:59"}, Case{7s, "0:07"}, Case{725s, "12:05"},
                          Case{3599s, "59:59"}, Case{3600s, "1:00:00"}, Case{3723s, "1:02:03"}, Case{100h, "99:59:59"},
                          Case{-5s, "0:00"}, Case{-1us, "0:00"}}) {
        EXPECT_EQ(clockLabel(c.at), QString::fromLatin1(c.shown)) << c.at.count();
    }
}

} // namespace
} // namespace doz::test
