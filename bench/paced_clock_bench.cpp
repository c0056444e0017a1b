// The shared animation clock: the cost of one beat with many live loops, and how often the
// clock wakes the process while nothing moves (it must not wake at all).
#include "main.h"
#include "appearance/paced.h"
#include "desktop/mac_bridge.h"
#include "desktop/desktop_presence.h"
#include "engine/clock.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

using namespace doz;

namespace {

void BM_BeatWithLiveLoops(benchmark::State &state)
{
    resetPacedClockForTests();
    ManualClock clock;
    ScopedClock scoped(clock);
    std::vector<std::unique_ptr<PacedLoop>> loops;
    int notified = 0;
    for (int i = 0; i < state.range(0); ++i) {
        loops.push_back(std::make_unique<PacedLoop>(600'000 + i * 10'000, QList<PacedLoop::Range>{{0.9, 1.0}}));
        loops.back()->addListener([&notified] { ++notified; });
    }
    for (auto _ : state)
        clock.advance(50);
    benchmark::DoNotOptimize(notified);
    loops.clear();
    resetPacedClockForTests();
}
BENCHMARK(BM_BeatWithLiveLoops)->Arg(1)->Arg(64);

// Timer firings per second of manual time over 10 s in the given situation.
double wakeupsPerSecond(const std::function<void()> &situation)
{
    resetPacedClockForTests();
    ManualClock clock;
    ScopedClock scoped(clock);
    situation();
    // Whatever the situation left live must not wake the clock.
    const quint64 before = clock.fired();
    clock.advance(10'000);
    const double perSecond = double(clock.fired() - before) / 10.0;
    resetPacedClockForTests();
    return perSecond;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Nothing registered at all.
    const double idle = wakeupsPerSecond([] {});
    // A live loop, a clock listener and a second clock while the window is hidden.
    static PacedLoop hiddenLoop(1'000'000);
    static int key = 0;
    const double hidden = wakeupsPerSecond([] {
        hiddenLoop.addListener([] {});
        PacedLoop::addClockListener(&key, [] {});
        SecondClock::instance().addListener([] {});
        setPacedWindowVisible(false);
    });
    // A turning spinner while the window record says hidden, wired as the program wires it.
    static PacedLoop spinnerLoop(1'000'000);
    static MacBridge bridge;
    static DesktopPresence presence;
    const double hiddenWindow = wakeupsPerSecond([] {
        presence.setBridge(&bridge);
        bindWindowPresence(presence, nullptr);
        spinnerLoop.addListener([] {});
        presence.hiddenByProgram();
    });
    // The same with the application in the background.
    static PacedLoop backgroundLoop(1'000'000);
    const double background = wakeupsPerSecond([] {
        backgroundLoop.addListener([] {});
        setPacedLifecycle(AppLifecycle::paused);
    });
    // Loops that have left again (a finished decoration).
    const double left = wakeupsPerSecond([] {
        PacedLoop loop(500'000);
        const auto id = loop.addListener([] {});
        loop.removeListener(id);
    });
    // A moving loop, to show the count is real: one beat per 50 ms and no more.
    static PacedLoop movingLoop(1'000'000);
    static PacedLoop::ListenerId movingId = 0;
    const double moving = wakeupsPerSecond([] { movingId = movingLoop.addListener([] {}); });
    movingLoop.removeListener(movingId);
    const double worst = std::max({idle, hidden, hiddenWindow, background, left});
    std::printf("idle %.1f, hidden %.1f, hidden window %.1f, background %.1f, after loops left %.1f wake-ups/s\n", idle,
                hidden, hiddenWindow, background, left);
    std::printf("goal: paced_moving_wakeups %.1f per_s limit 20 %s\n", moving, moving <= 20.0 ? "pass" : "miss");
    std::printf("goal: paced_idle_wakeups %.1f per_s limit 0 %s\n", worst, worst <= 0.0 ? "pass" : "miss");
    return 0;
}
