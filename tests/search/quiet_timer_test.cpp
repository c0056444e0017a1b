/*
 * Drives QuietTimer with a manual clock. The timer runs from its construction, emits elapsed once
 * after its delay and stays silent when cancelled. If it fires too late it waits in short steps
 * before it acts, and its receiver may destroy it.
 */
#include "search/quiet_timer.h"

#include <gtest/gtest.h>

#include <memory>

using namespace doz;

TEST(QuietTimer, RunsAfterItsDelayOnceAndNotAfterCancel)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    int runs = 0;
    QuietTimer timer(300);
    QObject::connect(&timer, &QuietTimer::elapsed, [&] { ++runs; });
    clock.advance(299);
    EXPECT_EQ(runs, 0);
    clock.advance(1);
    EXPECT_EQ(runs, 1);
    clock.advance(1'000);
    EXPECT_EQ(runs, 1);

    QuietTimer cancelled(300);
    QObject::connect(&cancelled, &QuietTimer::elapsed, [&] { ++runs; });
    cancelled.cancel();
    clock.advance(1'000);
    EXPECT_EQ(runs, 1);
}

TEST(QuietTimer, ALateTimerWaitsUpToThreeShortSteps)
{
    struct Case {
        const char *name;
        qint64 late; // how far past the due time each firing comes
        int rearms;  // steps waited before the action ran
    } cases[] = {
        {"on time", 0, 0},
        {"50 ms late is on time", 50, 0},
        {"late every time", 100, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        ScopedClock scoped(clock);
        int runs = 0;
        QuietTimer timer(300);
        QObject::connect(&timer, &QuietTimer::elapsed, [&] { ++runs; });
        // The loop was busy: the clock jumps past the due time before the timer gets to fire.
        clock.setNow(clock.nowMs() + 300 + c.late);
        // Adds no time and only lets the timer that is already due fire.
        clock.advance(0);
        // At 100 ms late every firing counts as late, yet after three waits the fourth firing acts
        // anyway, so a loop that stays busy cannot hold the action back for good.
        for (int i = 0; i < c.rearms; ++i) {
            EXPECT_EQ(runs, 0);
            EXPECT_EQ(clock.nextDue() - clock.nowMs(), 100) << "re-armed for 100 ms";
            clock.setNow(clock.nowMs() + 100 + c.late);
            clock.advance(0);
        }
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(timer.rearms(), c.rearms);
        EXPECT_FALSE(timer.isActive());
    }
}

TEST(QuietTimer, TheActionMayDropItsTimer)
{
    ManualClock clock;
    ScopedClock scoped(clock);
    auto timer = std::make_unique<std::unique_ptr<QuietTimer>>();
    int runs = 0;
    *timer = std::make_unique<QuietTimer>(300);
    QObject::connect(timer->get(), &QuietTimer::elapsed, [&] {
        ++runs;
        // Destroys the sender while it is still emitting, so QuietTimer must not touch its own
        // members after elapsed.
        timer->reset();
    });
    clock.advance(300);
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(*timer);
}
