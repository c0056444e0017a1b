// The voice chat mascot's costs. A speaking frame painted from a warm cache against its raster drawn
// alone (at most twice); the beats a resting mascot takes over 110 s of paced time against a loop
// with no still window (at most a twentieth); the cache's memory after 1,000 distinct frames
// against the bytes of the eight rasters it may keep (at most 1.1 times).
#include "median_recorder.h"

#include "appearance/paced.h"
#include "base/pending.h"
#include "engine/clock.h"
#include "voice_chat/scripted_driver.h"
#include "voice_chat/ui/mascot/mascot_controller.h"
#include "voice_chat/ui/mascot/mascot_frame.h"
#include "voice_chat/ui/mascot/mascot_painter.h"
#include "voice_chat/ui/mascot/voice_mascot.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTransform>
#include <QtMath>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

using namespace doz;

namespace {

constexpr int kSide = 176;
constexpr double kRatio = 2;

// The image has 352 x 352 device pixels, but the pixel ratio lets painters work in 176 x 176
// logical units. The fill is needed because a new QImage holds uninitialised pixels.
QImage canvas()
{
    QImage image(int(kSide * kRatio), int(kSide * kRatio), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(kRatio);
    image.fill(Qt::transparent);
    return image;
}

// Both paint benchmarks take this one fixed frame, so they deal with the same face and the same
// tilt.
MascotFrame speaking()
{
    return mascotFrame(MascotPose::speak, MascotMood::neutral, 0, 0, 0.3);
}

void BM_PaintSpeakingFrame(benchmark::State &state)
{
    MascotPaintCache cache;
    QImage image = canvas();
    // The painter keeps using this cache, so the warm paint below does the raster work once and
    // the loop measures only paints that find it there.
    const MascotPainter painter(MascotStyle::b, false, speaking(), &cache, kRatio);
    {
        QPainter warm(&image);
        painter.paint(warm, QSizeF(kSide, kSide));
    }
    for (auto _ : state) {
        QPainter p(&image);
        painter.paint(p, QSizeF(kSide, kSide));
        p.end();
        benchmark::DoNotOptimize(image.constBits());
    }
}
// CPU time is taken for the whole process, so work on other threads would count too.
BENCHMARK(BM_PaintSpeakingFrame)->MeasureProcessCPUTime()->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

// The floor: the same raster, taken out beforehand, drawn with the same transform (the tilt too) and filter.
void BM_DrawRasterAlone(benchmark::State &state)
{
    MascotPaintCache cache;
    QImage image = canvas();
    const MascotFrame f = speaking();
    {
        QPainter warm(&image);
        MascotPainter(MascotStyle::b, false, f, &cache, kRatio).paint(warm, QSizeF(kSide, kSide));
    }
    // The key has to match the one the warm paint stored its raster under. The callback passed
    // with it draws nothing, so it could not supply the face itself.
    const MascotFaceKey face{MascotStyle::b, false, false, f.eyeScale, f.eyeOpen, f.lookX, f.lookY, f.mood};
    const QImage raster = cache._raster({face, double(kSide), kRatio}, [](QPainter &) {});
    QTransform body;
    // QTransform applies the last call first: the point (32, 50) of the 64-unit box moves to the
    // origin, the body is stretched and tilted about it, then put back with the frame's offset and
    // scaled by 176 / 64 = 2.75. With no offset that point lands on (88, 137.5) whatever the tilt.
    body.scale(kSide / 64.0, kSide / 64.0);
    body.translate(32, 50 + f.offsetY);
    // QTransform::rotate takes degrees, while the frame's tilt is in radians.
    body.rotate(qRadiansToDegrees(f.tilt));
    body.scale(f.scaleX, f.scaleY);
    body.translate(-32, -50);
    for (auto _ : state) {
        QPainter p(&image);
        p.setTransform(body);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(0, 0, 64, 64), raster);
        p.end();
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_DrawRasterAlone)->MeasureProcessCPUTime()->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

// Timer firings of the paced clock over 110 s, with events handled between beats so that paints
// (and the exit beats they ask for) happen as in the app.
quint64 beatsOver110s(ManualClock &clock)
{
    // The clock's count runs on from earlier use, so only the difference belongs to this run of
    // 2,200 steps of 50 ms.
    const quint64 before = clock.fired();
    for (int step = 0; step < 110'000 / 50; ++step) {
        clock.advance(50);
        QApplication::processEvents();
    }
    return clock.fired() - before;
}

// Counts the beats of a listening mascot first and those of a loop that never rests second, both
// on one manual clock, so no real 110 s pass. The clock is put in place before the mascot and the
// loop are made, and the paced clock is reset between the two counts so that each starts afresh.
std::pair<quint64, quint64> restingBeats()
{
    ManualClock clock;
    ScopedClock scope(clock);
    resetPacedClockForTests();
    VoiceChatDriverArgs args;
    args.chatId = 1;
    args.onEnd = [] {};
    auto made = std::make_shared<test::scripted_voice_chat::Made>();
    test::scripted_voice_chat::ScriptedDriver driver(std::move(args), made, Pending::completed(), false);
    driver.setState(VoiceChatState::listening);
    quint64 resting = 0;
    {
        // The mascot's source points at the driver, which is declared outside this block and so
        // outlives it. The block's end destroys the mascot before the second count, keeping its
        // beats out of that one.
        VoiceMascot mascot({.source = std::make_shared<DriverMascotSource>(&driver),
                            .appState = nullptr,
                            .styleOf = [] { return MascotStyle::c; },
                            .size = kSide,
                            .fallback = nullptr,
                            .label = QString()});
        mascot.show();
        QApplication::processEvents();
        resting = beatsOver110s(clock);
    }
    resetPacedClockForTests();
    PacedLoop moving(1'000'000);
    // The listener does nothing; it is there only to give the loop someone to beat for. It is
    // removed before the paced clock is reset.
    const auto id = moving.addListener([] {});
    const quint64 always = beatsOver110s(clock);
    moving.removeListener(id);
    resetPacedClockForTests();
    return {resting, always};
}

// Returns the bytes the cache holds after the run, then the bytes of eight full rasters.
std::pair<qint64, qint64> cacheBytes()
{
    MascotPaintCache cache;
    QImage image = canvas();
    QPainter p(&image);
    for (int i = 0; i < 1000; ++i) {
        MascotFrame f = mascotFrame(MascotPose::listen, MascotMood::neutral, 0, 0, 0);
        // A different opening for each i makes every face distinct: 0.1 at i = 0, 0.55 at 500,
        // 0.9991 at 999. A cache that dropped nothing would end up with 1,000 rasters.
        f.eyeOpen = 0.1 + 0.9 * i / 1000.0;
        f.lookX = (i % 7) * 0.1;
        MascotPainter(MascotStyle::c, false, f, &cache, kRatio).paint(p, QSizeF(kSide, kSide));
    }
    p.end();
    // Rasters are counted at twice the device size, 176 * 2 * 2 = 704 pixels a side. At 4 bytes a
    // pixel one takes 1,982,464 bytes and eight take 15,859,712.
    const qint64 n = qint64(kSide * kRatio * 2);
    return {cache.bytes(), 8 * n * n * 4};
}

} // namespace

int main(int argc, char **argv)
{
    // Has to be set before the QApplication is constructed, which is when Qt reads it.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    const double paint = recorder.perIteration["BM_PaintSpeakingFrame"];
    const double raster = recorder.perIteration["BM_DrawRasterAlone"];
    std::printf("speaking frame %.3f ms, raster alone %.3f ms\n", paint / 1e6, raster / 1e6);
    doz::bench::ratioGoal("mascot_paint_vs_raster", paint, raster, 2.0);

    const auto [resting, always] = restingBeats();
    std::printf("beats over 110 s: resting mascot %llu, loop without still windows %llu\n",
                static_cast<unsigned long long>(resting), static_cast<unsigned long long>(always));
    // A limit of 0.05 means that if the moving loop took 2,200 beats, the resting mascot could
    // take at most 110.
    doz::bench::ratioGoal("mascot_idle_vs_moving_beats", double(resting), double(always), 0.05, 3);

    const auto [held, eight] = cacheBytes();
    std::printf("cache after 1000 frames %lld bytes, eight rasters %lld bytes\n", static_cast<long long>(held),
                static_cast<long long>(eight));
    doz::bench::ratioGoal("mascot_cache_vs_eight_rasters", double(held), double(eight), 1.1, 3);
    return 0;
}
