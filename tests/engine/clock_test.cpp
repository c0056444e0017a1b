/*
 * Checks timers on a clock that moves only when told to, then the owning timer handle, then the
 * clock that runs on the real event loop. With ManualClock a test arms timers, calls advance, and
 * reads what fired, so results depend on due times and not on machine speed. The SystemClock tests
 * share the process-wide current clock, so they must leave no timer of their own behind.
 */
#include "engine/clock.h"
#include "support/test_helpers.h"

#include <QElapsedTimer>

#include <memory>
#include <utility>

using doz::ManualClock;

TEST(ManualClock, TimersFireInDueOrderAndArmOrderBreaksTies)
{
    ManualClock clock;
    QStringList fired;
    clock.singleShot(300, nullptr, [&] { fired << "c300"; });
    clock.singleShot(100, nullptr, [&] { fired << "a100"; });
    clock.singleShot(100, nullptr, [&] { fired << "b100"; });
    clock.singleShot(50, nullptr, [&] {
        fired << "x50";
        clock.singleShot(10, nullptr, [&] { fired << "y60"; }); // armed by a timer, still within the span
    });
    // Time stops at 99: x50 fires and arms y60 at 50 + 10, which also falls inside the span,
    // giving 2. The next advance reaches 349 and takes in both timers due at 100 and the one at
    // 300.
    EXPECT_EQ(clock.advance(99), 2);
    EXPECT_EQ(fired, (QStringList{"x50", "y60"}));
    clock.advance(250);
    EXPECT_EQ(fired, (QStringList{"x50", "y60", "a100", "b100", "c300"}));
}

TEST(ManualClock, NowFollowsEachTimerWhileItFires)
{
    ManualClock clock(1000);
    qint64 seen = 0;
    clock.singleShot(250, nullptr, [&] { seen = clock.nowMs(); });
    clock.advance(1000);
    EXPECT_EQ(seen, 1250);
    EXPECT_EQ(clock.nowMs(), 2000);
}

TEST(ManualClock, CancelAndContextDestructionStopTimers)
{
    ManualClock clock;
    int n = 0;
    const auto id = clock.singleShot(10, nullptr, [&] { ++n; });
    auto *ctx = new QObject;
    clock.singleShot(10, ctx, [&] { ++n; });
    clock.cancel(id);
    clock.cancel(id); // harmless twice
    delete ctx;
    EXPECT_EQ(clock.armedCount(), 0);
    clock.advance(100);
    EXPECT_EQ(n, 0);
}

TEST(ManualClock, ArmedIdsAreTheTimersStillToFireOldestFirst)
{
    ManualClock clock(1000);
    const auto fires = clock.singleShot(10, nullptr, [] {});
    const auto cancelled = clock.singleShot(50, nullptr, [] {});
    auto *ctx = new QObject;
    clock.singleShot(50, ctx, [] {});
    const auto repeats = clock.repeating(40, nullptr, [] {});
    const auto waits = clock.singleShot(500, nullptr, [] {});
    clock.cancel(cancelled);
    delete ctx;
    clock.advance(45);
    EXPECT_EQ(clock.armedIds(), (QList<doz::TimerId>{repeats, waits}));
    // Started at 1000, the repeating timer fired at 1040 during the advance to 1045 and is next
    // due at 1080. The single shot keeps its due time of 1500 and reports interval 0.
    EXPECT_EQ(clock.dueAndInterval(repeats), std::pair(qint64(1080), qint64(40)));
    EXPECT_EQ(clock.dueAndInterval(waits), std::pair(qint64(1500), qint64(0)));
    EXPECT_FALSE(clock.dueAndInterval(fires));
}

TEST(ManualClock, RepeatingTimersRearmUntilCancelled)
{
    ManualClock clock;
    QList<qint64> at;
    const qint64 start = clock.nowMs();
    doz::TimerId id = 0;
    id = clock.repeating(25, nullptr, [&] {
        at << clock.nowMs() - start;
        // Cancelling from inside the callback must prevent the re-arm. id is captured by reference
        // and is already assigned, because nothing fires before advance.
        if (at.size() == 3)
            clock.cancel(id);
    });
    clock.advance(1000);
    EXPECT_EQ(at, (QList<qint64>{25, 50, 75}));
    EXPECT_FALSE(clock.isActive(id));
}

TEST(ManualClock, SleepResumesOnlyWhenTimeIsAdvanced)
{
    ManualClock clock;
    doz::ScopedClock scope(clock);
    bool woke = false;
    // The flag is a parameter, not a capture: the lambda object is gone after this statement,
    // while the suspended coroutine keeps its parameters.
    auto task = [](bool &w) -> QCoro::Task<> {
        co_await doz::sleepFor(2000);
        w = true;
    }(woke);
    clock.advance(1999);
    EXPECT_FALSE(woke);
    clock.advance(1);
    EXPECT_TRUE(woke);
}

TEST(TimerHandle, CancelsOnDestructionAndRestart)
{
    ManualClock clock;
    int n = 0;
    {
        doz::Timer t(&clock);
        t.start(10, [&] { ++n; });
        t.start(20, [&] { n += 10; }); // re-arming replaces
        EXPECT_EQ(clock.armedCount(), 1);
        clock.advance(20);
        EXPECT_EQ(n, 10);
        EXPECT_FALSE(t.isActive());
        // Left armed on purpose, so that the end of the scope has something to cancel; n staying
        // at 10 proves it.
        t.start(10, [&] { ++n; });
    }
    clock.advance(100);
    EXPECT_EQ(n, 10);
}

// A widget deleted later can cancel its timer after the clock it was armed on is gone, and a new
// clock may then live where the old one did.
TEST(TimerHandle, OutlivesTheClockItWasArmedOn)
{
    auto clock = std::make_unique<ManualClock>();
    doz::Timer t(clock.get());
    t.start(10, [] {});
    EXPECT_TRUE(t.isActive());
    clock.reset();
    EXPECT_FALSE(t.isActive());
    ManualClock next;
    next.singleShot(10, nullptr, [] {});
    t.cancel();
    EXPECT_EQ(next.armedCount(), 1);
}

TEST(SystemClock, FiresOnTheEventLoop)
{
    auto &clock = doz::Clock::current();
    bool fired = false;
    clock.singleShot(1, nullptr, [&] { fired = true; });
    EXPECT_TRUE(doz::test::spinUntil([&] { return fired; }, 2000));
    EXPECT_EQ(clock.armedCount(), 0);
}

TEST(SystemClock, ArmedIdsFollowTheTimers)
{
    auto &clock = doz::Clock::current();
    const QList<doz::TimerId> before = clock.armedIds(); // other tests' timers, if any
    // A minute is far longer than the test takes, so only cancel can remove these timers.
    const auto first = clock.singleShot(60'000, nullptr, [] {});
    const auto second = clock.repeating(60'000, nullptr, [] {});
    EXPECT_EQ(clock.armedIds(), (before + QList<doz::TimerId>{first, second}));
    clock.cancel(first);
    EXPECT_EQ(clock.armedIds(), (before + QList<doz::TimerId>{second}));
    clock.cancel(second);
    EXPECT_EQ(clock.armedIds(), before);
}
