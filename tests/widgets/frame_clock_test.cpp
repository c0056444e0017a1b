/*
 * Checks when work queued on the frame clock runs: after the layout pass, in the order it was
 * queued, and no more often than the interval allows. Callbacks and a coroutine queue work on the
 * one shared clock, and either pumpFrame() or the event loop then runs the frame. A last test
 * covers the display settings, which are shared as well, so tests that change shared values put
 * them back.
 */
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

#include <qcoro/qcorotask.h>

using namespace doz;

namespace {

// Writes the number of the frame it resumed in through the pointer, so the target must live until
// the task is done.
QCoro::Task<> resumeAfterFrame(quint64 *resumedIn)
{
    co_await endOfFrame();
    *resumedIn = FrameClock::instance().frames();
}

} // namespace

TEST(FrameClockTest, CallbacksSeeTheLayoutOfTheFrame)
{
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    column->addWidget(new QLabel("first"));
    window.resize(300, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto *added = new QLabel("added");
    column->addWidget(added); // laid out by the next layout pass, not now
    QRect seen;
    FrameClock::instance().afterFrame(&window, [&] { seen = added->geometry(); });
    EXPECT_TRUE(FrameClock::instance().framePending());
    FrameClock::pumpFrame();
    EXPECT_FALSE(FrameClock::instance().framePending());
    EXPECT_GT(seen.height(), 0);
    // A top edge above 0 shows that the new label was placed below the first one and not just
    // given a size.
    EXPECT_GT(seen.top(), 0);
}

TEST(FrameClockTest, OrderNextFrameAndGoneContexts)
{
    QList<int> ran;
    auto context = std::make_unique<QObject>();
    FrameClock &clock = FrameClock::instance();
    clock.afterFrame([&] {
        ran << 1;
        clock.afterFrame([&] { ran << 4; }); // queued during a frame: the next one
    });
    clock.afterFrame(context.get(), [&] { ran << 2; });
    clock.afterFrame([&] { ran << 3; });
    // The context is destroyed while its callback is queued, so 2 is never run.
    context.reset();
    FrameClock::pumpFrame();
    // Number 4 is still missing: it was queued while this frame ran and waits for the next.
    EXPECT_EQ(ran, QList<int>({1, 3}));
    // The event loop runs the next frame by itself.
    QDeadlineTimer deadline(2000);
    while (ran.size() < 3 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    EXPECT_EQ(ran, QList<int>({1, 3, 4}));
}

TEST(FrameClockTest, FramesComeNoFasterThanTheScreenShowsThemAndABurstRunsInOne)
{
    FrameClock &clock = FrameClock::instance();
    // The clock is shared by all tests, so its interval is remembered and restored at the end.
    const int interval = clock.interval();
    clock.setInterval(40);
    // Running a frame now starts a fresh 40 ms interval, against which the requests below are
    // measured.
    FrameClock::pumpFrame();
    QElapsedTimer sincePumped;
    sincePumped.start();
    const quint64 before = clock.frames();
    // A send, its echo and the answer, asked for within one interval, wait for one frame.
    int ran = 0;
    qint64 ranAfter = -1;
    for (int i = 0; i < 3; ++i) {
        clock.afterFrame([&] {
            ++ran;
            ranAfter = sincePumped.elapsed();
        });
        // Gives the clock a chance to run too early after each request; the frame count below
        // would show it.
        QCoreApplication::processEvents();
    }
    QDeadlineTimer deadline(2000);
    while (ran < 3 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    EXPECT_EQ(ran, 3);
    EXPECT_EQ(clock.frames(), before + 1);
    // 39 and not 40, because the timer starts just after the pumped frame and counts whole
    // milliseconds.
    EXPECT_GE(ranAfter, 39);
    // After a quiet spell the frame runs on the next pass of the loop: nothing waits for nothing.
    QTest::qWait(60);
    // The 60 ms wait is longer than the 40 ms interval, so the next request has nothing left to
    // wait for.
    bool next = false;
    clock.afterFrame([&] { next = true; });
    QCoreApplication::processEvents();
    EXPECT_TRUE(next);
    clock.setInterval(interval);
}

TEST(FrameClockTest, EndOfFrameResumesAfterTheFrame)
{
    const quint64 before = FrameClock::instance().frames();
    quint64 resumedIn = 0;
    // The coroutine runs at once up to its co_await, so it is already waiting when the frame is
    // pumped.
    auto task = resumeAfterFrame(&resumedIn);
    EXPECT_EQ(resumedIn, 0u);
    FrameClock::pumpFrame();
    EXPECT_EQ(resumedIn, before + 1);
    QCoro::waitFor(std::move(task));
}

TEST(DisplaySettingsTest, PlainDefaultsAndChangesAreTold)
{
    EXPECT_DOUBLE_EQ(textScale(), 1.0);
    EXPECT_FALSE(reducedMotion());
    EXPECT_FALSE(boldText());
    EXPECT_EQ(safeAreaBottom(), 0);
    QSignalSpy changed(&DisplaySettings::instance(), &DisplaySettings::changed);
    setTextScale(2.0);
    setTextScale(2.0); // no change, no signal
    setReducedMotion(true);
    setBoldText(true);
    setSafeAreaBottom(20);
    // Five setter calls but four signals, as the repeated text scale doesn't count.
    EXPECT_EQ(changed.count(), 4);
    EXPECT_DOUBLE_EQ(textScale(), 2.0);
    EXPECT_TRUE(reducedMotion());
    EXPECT_TRUE(boldText());
    EXPECT_EQ(safeAreaBottom(), 20);
    setTextScale(0); // nonsense keeps the plain size
    EXPECT_DOUBLE_EQ(textScale(), 1.0);
    resetDisplaySettings();
    EXPECT_FALSE(reducedMotion());
    EXPECT_EQ(safeAreaBottom(), 0);
}
