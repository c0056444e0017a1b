// The ring's level: the 17 steps, at most one change per 50 ms ending on the latest level, and
// nothing while disabled. On the manual clock.

#include "base/value_notifier.h"
#include "engine/clock.h"
#include "voice_chat/ring_level.h"

#include <QList>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace doz::test::ring_level_cases {
namespace {

class RingLevelTest : public ::testing::Test {
protected:
    ManualClock clock;
    ScopedClock scope{clock};
    ValueNotifier<double> mic{-100.0};
    RingLevel ring{mic};
    QSignalSpy told{&ring, &ValueSignal::changed};
};

TEST_F(RingLevelTest, StepsOfTheLevel)
{
    const QList<std::pair<double, double>> cases{{-100, 0},
                                                 {-60, 0},
                                                 {-40, 0.5},
                                                 {-20, 1},
                                                 {0, 1},
                                                 {-57.5, 1.0 / 16},
                                                 {-58.75, 1.0 / 16} /* a half step rounds up */,
                                                 {-42.5, 0.4375}};
    for (const auto &[dbfs, step] : cases)
        EXPECT_DOUBLE_EQ(RingLevel::quantized(dbfs), step) << dbfs;
}

TEST_F(RingLevelTest, EnablingTakesTheLevelAtOnceAndSilenceTellsNothing)
{
    ring.setEnabled(true);
    EXPECT_EQ(ring.value(), 0);
    EXPECT_EQ(told.count(), 0);

    ring.setEnabled(false);
    mic.setValue(-40);
    EXPECT_EQ(ring.value(), 0); // not followed while disabled
    clock.advance(100);
    EXPECT_EQ(told.count(), 0);
    ring.setEnabled(true);
    EXPECT_EQ(ring.value(), 0.5);
    EXPECT_EQ(told.count(), 1);
}

TEST_F(RingLevelTest, ABurstWithinFiftyMillisecondsTellsOnceWithTheLastLevel)
{
    ring.setEnabled(true);
    for (double dbfs : {-50.0, -30.0, -45.0, -25.0}) {
        mic.setValue(dbfs);
        clock.advance(10);
    }
    EXPECT_EQ(told.count(), 0);
    EXPECT_EQ(ring.value(), 0);
    clock.advance(10);
    EXPECT_EQ(told.count(), 1);
    EXPECT_EQ(ring.value(), RingLevel::quantized(-25));

    mic.setValue(-25.5); // the same step: no timer
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(RingLevelTest, DisablingOrMutingDropsToZeroAtOnceAndTheWaitingTimerNeverFires)
{
    ring.setEnabled(true);
    mic.setValue(-20);
    clock.advance(50);
    ASSERT_EQ(ring.value(), 1);
    told.clear();

    mic.setValue(-40);      // the timer waits
    ring.setEnabled(false); // the ring is muted, or leaves the listening states
    EXPECT_EQ(ring.value(), 0);
    EXPECT_EQ(told.count(), 1);
    EXPECT_EQ(clock.armedCount(), 0);
    clock.advance(200);
    EXPECT_EQ(ring.value(), 0);
    EXPECT_EQ(told.count(), 1);
}

} // namespace
} // namespace doz::test::ring_level_cases
