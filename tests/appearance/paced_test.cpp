/*
 * Checks the timing of the shared 50 ms beat against a ManualClock, so a second passes without
 * waiting for it. A test adds listeners, moves the clock by a known number of milliseconds, then
 * compares phases, run counts and the number of armed timers. Loops, deferred callbacks, the
 * second and minute clocks and two widget builders hang on the same visibility and lifecycle
 * switches. That state is process-wide, so the fixture resets it on both sides of a test.
 */
#include "appearance/paced.h"
#include "engine/clock.h"

#include <gtest/gtest.h>

#include <QWidget>

using namespace doz;

namespace {

class PacedTest : public ::testing::Test {
protected:
    void SetUp() override { resetPacedClockForTests(); }
    // The reset comes before the fixture's members are destroyed, so it still happens under the
    // manual clock.
    void TearDown() override { resetPacedClockForTests(); }

    ManualClock clock;
    // Must stay below clock: members are built in declared order and destroyed in reverse, so the
    // scope ends before the clock it refers to.
    ScopedClock scoped{clock};
};

} // namespace

TEST_F(PacedTest, OneLoopBeatsTwentyTimesASecondAndStopsWhenLeft)
{
    // Periods are in microseconds while advance() takes milliseconds: this loop lasts 1000 ms, or
    // 20 beats of 50 ms.
    PacedLoop loop(1'000'000);
    int beats = 0;
    const auto id = loop.addListener([&] { ++beats; });
    EXPECT_TRUE(loop.isLive());
    clock.advance(1000);
    EXPECT_EQ(beats, 20);
    EXPECT_NEAR(loop.value(), 0.0, 1e-9); // a whole period later: back at the start
    clock.advance(250);
    EXPECT_NEAR(loop.value(), 0.25, 1e-9);

    loop.removeListener(id);
    EXPECT_FALSE(loop.isLive());
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(PacedTest, LoopsOfEqualPeriodShareTheirPhase)
{
    PacedLoop first(800'000);
    first.addListener([] {});
    const qint64 start = PacedLoop::pacedTimeUs();
    clock.advance(300);
    PacedLoop second(800'000);
    second.addListener([] {});
    clock.advance(100);
    // The phase comes from the common time, not from when a loop got its first listener. Counted
    // from their own starts, the first would stand at 400 / 800 = 0.5 and the second at 100 / 800
    // = 0.125.
    EXPECT_DOUBLE_EQ(first.value(), second.value());
    EXPECT_EQ(PacedLoop::pacedTimeUs() - start, 400'000);
}

TEST_F(PacedTest, AStillRangeIsNeverPublishedAndNoBeatFallsInsideIt)
{
    // The still part is 0.14 of 1200 ms, or 168 ms, which leaves 1032 ms of movement per cycle.
    PacedLoop loop(1'200'000, {{0.86, 1.0}});
    QList<double> phases;
    loop.addListener([&] { phases << loop.value(); });
    const quint64 before = clock.fired();
    clock.advance(6000); // five cycles
    for (double p : phases)
        EXPECT_FALSE(p >= 0.86 && p <= 1.0) << p;
    // About 21 beats in the moving part of each cycle, none during the 168 ms rest.
    EXPECT_GE(phases.size(), 5 * 20);
    // A plain 50 ms beat would fire 120 times in 6 s; staying below that shows the timer sleeps
    // through the still part.
    EXPECT_LT(clock.fired() - before, quint64(6000 / 50));
    // Right after the last moving beat of a cycle, the next one lands at the start of the next.
    bool sawJump = false;
    for (int i = 1; i < phases.size(); ++i)
        sawJump = sawJump || (phases[i - 1] > 0.8 && phases[i] < 0.01);
    EXPECT_TRUE(sawJump);
}

TEST_F(PacedTest, ALoopStillAllCycleLongIsNeverNotified)
{
    // The two ranges meet at 0.5 and together cover the whole cycle.
    PacedLoop loop(400'000, {{0.0, 0.5}, {0.5, 1.0}});
    int notified = 0;
    loop.addListener([&] { ++notified; });
    const quint64 before = clock.fired();
    clock.advance(4000); // ten periods
    EXPECT_EQ(notified, 0);
    const quint64 wakeups = clock.fired() - before;
    // Over 4000 ms, gaps of 800 ms give 5 wake-ups and gaps of 400 ms give 10.
    EXPECT_GE(wakeups, 5u); // one to two periods apart
    EXPECT_LE(wakeups, 10u);
}

TEST_F(PacedTest, DeferredCallbacksRunOnceEachInOrderAtTheNextBeat)
{
    QStringList ran;
    int a = 0, b = 0;
    // The address is the key: the values of a and b are not used, and two calls with one address
    // count as one entry.
    PacedLoop::defer(&a, [&] { ran << "a"; });
    PacedLoop::defer(&b, [&] { ran << "b"; });
    PacedLoop::defer(&a, [&] { ran << "a"; }); // again before it ran: one run, first place
    EXPECT_TRUE(ran.isEmpty());
    clock.advance(50);
    EXPECT_EQ(ran, (QStringList{"a", "b"}));
    clock.advance(500);
    EXPECT_EQ(ran, (QStringList{"a", "b"}));
    EXPECT_EQ(clock.armedCount(), 0); // one keep-beat follow-up, then idle
}

TEST_F(PacedTest, DeferWithoutKeepBeatRunsAtOnceUnlessInsideAFiring)
{
    int key = 0, inner = 0;
    bool ran = false;
    // With the last argument false and no firing under way, the callback has run by the time
    // defer() returns.
    PacedLoop::defer(
        &key, [&] { ran = true; }, false);
    EXPECT_TRUE(ran);

    PacedLoop loop(1'000'000);
    bool innerRan = false;
    bool innerRanDuringListener = false;
    const auto id = loop.addListener([&] {
        if (innerRan)
            return;
        PacedLoop::defer(
            &inner, [&] { innerRan = true; }, false);
        // Read straight after defer() and still inside the firing: false here means the callback
        // was queued, not called in place.
        innerRanDuringListener = innerRan;
    });
    clock.advance(50);
    EXPECT_FALSE(innerRanDuringListener);
    EXPECT_TRUE(innerRan); // taken in the same firing, after the loops stepped
    loop.removeListener(id);
}

TEST_F(PacedTest, HiddenWindowOrBackgroundArmsNothing)
{
    PacedLoop loop(1'000'000);
    int beats = 0;
    loop.addListener([&] { ++beats; });
    int clockKey = 0, ticks = 0;
    PacedLoop::addClockListener(&clockKey, [&] { ++ticks; });
    const auto second = SecondClock::instance().addListener([] {});
    // Without something armed first, the zero counts below would prove nothing.
    ASSERT_GT(clock.armedCount(), 0);

    setPacedWindowVisible(false);
    EXPECT_EQ(clock.armedCount(), 0);
    clock.advance(10'000);
    EXPECT_EQ(beats, 0);
    EXPECT_EQ(ticks, 0);

    setPacedWindowVisible(true);
    EXPECT_GT(clock.armedCount(), 0);
    setPacedLifecycle(AppLifecycle::paused);
    EXPECT_EQ(clock.armedCount(), 0);
    setPacedLifecycle(AppLifecycle::inactive); // still counts as the foreground
    EXPECT_GT(clock.armedCount(), 0);
    clock.advance(100);
    // 100 ms in the foreground give two beats; the ten hidden seconds are not made up for.
    EXPECT_EQ(beats, 2);

    SecondClock::instance().removeListener(second);
    // The callback holds a reference to a local of this test, so it has to be taken off before the
    // test returns.
    PacedLoop::removeClockListener(&clockKey);
}

TEST_F(PacedTest, ClockListenerSkipsMissedSecondsAfterTheBackground)
{
    int key = 0;
    QList<qint64> runs;
    const qint64 t0 = clock.nowMs();
    PacedLoop::addClockListener(&key, [&] { runs << clock.nowMs() - t0; });
    PacedLoop::addClockListener(&key, [&] { runs << -1; }); // twice: the first stays
    clock.advance(1200);
    EXPECT_EQ(runs, (QList<qint64>{1000}));
    setPacedLifecycle(AppLifecycle::hidden);
    clock.advance(3500); // back at 4.7 s
    setPacedLifecycle(AppLifecycle::resumed);
    clock.advance(400); // to 5.1 s
    // The marks at 2, 3 and 4 s passed in the background and give a single run on return, within
    // one beat of 4.7 s. The next run is back on the whole second, at 5 s, not one second after
    // the late one.
    ASSERT_EQ(runs.size(), 3);
    EXPECT_GE(runs[1], 4700);
    EXPECT_LE(runs[1], 4750);
    EXPECT_EQ(runs[2], 5000);
    PacedLoop::removeClockListener(&key);
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(PacedTest, MinuteClockRestartsItsCountWhenTheWindowReturns)
{
    setPacedWindowVisible(true);
    auto &minute = SecondClock::minute();
    QList<qint64> ticks;
    const qint64 t0 = clock.nowMs();
    const auto id = minute.addListener([&] { ticks << clock.nowMs() - t0; });
    clock.advance(60'000);
    EXPECT_EQ(ticks, (QList<qint64>{60'000}));
    clock.advance(30'000);
    setPacedWindowVisible(false);
    EXPECT_FALSE(minute.timerRunning());
    clock.advance(100'000); // hidden: nothing
    EXPECT_EQ(ticks.size(), 1);
    setPacedWindowVisible(true); // at 190 s: notified at once, then 60 s from here
    EXPECT_EQ(ticks, (QList<qint64>{60'000, 190'000}));
    // The new minute ends at 190 + 60 = 250 s, so 249'999 ms is still too early. On the old count
    // a tick would have come at 240 s.
    clock.advance(59'999);
    EXPECT_EQ(ticks.size(), 2);
    clock.advance(1);
    EXPECT_EQ(ticks.last(), 250'000);
    minute.removeListener(id);
    EXPECT_FALSE(minute.timerRunning());
}

TEST_F(PacedTest, BuilderListensOnlyWhileShownAndAnimationsAreOn)
{
    PacedLoop loop(1'000'000);
    QWidget view;
    PacedLoopBuilder builder(&view, &loop);
    EXPECT_FALSE(loop.isLive()); // not shown yet
    view.show();
    EXPECT_TRUE(loop.isLive());
    clock.advance(250);
    EXPECT_NEAR(builder.phase(), loop.value(), 1e-12);
    EXPECT_GT(builder.phase(), 0.0);

    setAnimationsDisabled(true);
    // The builder is told to look at the switch again; with animations off it drops its listener
    // and its phase goes to 0 instead of freezing where it was.
    builder.sync();
    EXPECT_FALSE(loop.isLive());
    EXPECT_EQ(builder.phase(), 0.0);
    setAnimationsDisabled(false);
    builder.sync();
    EXPECT_TRUE(loop.isLive());
    // Hiding needs no sync(): the builder leaves the loop by itself, and with no listener left the
    // timer goes too.
    view.hide();
    EXPECT_FALSE(loop.isLive());
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST_F(PacedTest, ListenableBuilderRebuildsOncePerBeatAndNotWhileHidden)
{
    QWidget view;
    int rebuilds = 0;
    PacedListenableBuilder builder(&view, [&] { ++rebuilds; });
    view.show();
    ASSERT_TRUE(builder.listening());
    for (int i = 0; i < 3; ++i)
        builder.changed();
    EXPECT_EQ(rebuilds, 0); // no earlier than the beat
    clock.advance(50);
    // The three changes merge into one rebuild.
    EXPECT_EQ(rebuilds, 1);
    clock.advance(500);
    EXPECT_EQ(rebuilds, 1);

    // A rebuild for another reason already shows the change.
    builder.changed();
    // built() settles the waiting change, so the next beat has nothing left to rebuild.
    builder.built();
    clock.advance(100);
    EXPECT_EQ(rebuilds, 1);

    view.hide();
    builder.changed();
    clock.advance(100);
    EXPECT_EQ(rebuilds, 1);
    view.show(); // what changed while hidden shows at the next beat
    clock.advance(50);
    EXPECT_EQ(rebuilds, 2);

    // In the background the change waits for the return.
    setPacedWindowVisible(false);
    builder.changed();
    clock.advance(500);
    EXPECT_EQ(rebuilds, 2);
    setPacedWindowVisible(true);
    clock.advance(50);
    EXPECT_EQ(rebuilds, 3);
    EXPECT_FALSE(builder.pending());
    clock.advance(100); // the beat after a deferred rebuild is the last one
    EXPECT_EQ(clock.armedCount(), 0);
}
