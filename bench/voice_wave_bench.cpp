// Painting a voice bubble's waveform (100 bars at 300 x 26) against a bare QPainter drawing the
// same rounded rectangles. Goal: the painter costs at most 1.3 times the bare drawing.
#include "median_recorder.h"

#include "voice/ui/waveform_painter.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

using namespace doz;

namespace {

constexpr double kWidth = 300;
constexpr double kHeight = 26;

// A sine wave kept within 0 to 31, the scale by which the bare drawing divides: bar 0 gets 15 and
// bar 11 gets 30. Both benchmarks take their levels from here, so they draw the same shape.
QList<int> levels()
{
    QList<int> values;
    for (int i = 0; i < 100; ++i)
        values << int(15.5 + 15.5 * std::sin(i / 7.0));
    return values;
}

QImage canvas()
{
    QImage image(int(kWidth), int(kHeight), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    return image;
}

void BM_WaveformPainter(benchmark::State &state)
{
    // The image and the painter object are made once outside the loop, so their construction is
    // not timed.
    QImage image = canvas();
    const WaveformPainter wave(waveColumnLevels(levels()),
                               std::make_shared<const std::function<double()>>([] { return 0.4; }),
                               QColor(20, 120, 240), QColor(90, 90, 90));
    for (auto _ : state) {
        QPainter painter(&image);
        wave.paint(painter, QRectF(0, 0, kWidth, kHeight));
        // Ending inside the loop keeps the painter's teardown in the measured time and finishes
        // the drawing before the pixels are read.
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_WaveformPainter)->MinTime(0.3)->Repetitions(9)->ReportAggregatesOnly(true);

// The floor: the same 100 rounded rectangles at the same places, heights worked out beforehand.
void BM_BareRoundedRects(benchmark::State &state)
{
    const QList<int> columns = waveColumnLevels(levels());
    const double column = kWidth / 100;
    // Each column is 3 wide, so 0.62 of it gives a bar of 1.86, within the clamp.
    const double bar = std::clamp(0.62 * column, 1.0, 2.5);
    QList<QRectF> boxes;
    for (int i = 0; i < 100; ++i) {
        // Level 15 gives 15 * 26 / 31, about 12.6 high; level 2 would give 1.7 and is raised to 2,
        // so that quiet bars stay visible.
        const double h = std::max(columns[i] * kHeight / 31, 2.0);
        // Centred both ways: bar 0 starts at x = (3 - 1.86) / 2 = 0.57.
        boxes << QRectF(i * column + (column - bar) / 2, (kHeight - h) / 2, bar, h);
    }
    const QColor played(20, 120, 240);
    QColor rest(90, 90, 90);
    rest.setAlphaF(0.4f);
    QImage image = canvas();
    for (auto _ : state) {
        QPainter painter(&image);
        // A new QPainter starts from default settings, so hint and pen are set again in every
        // iteration.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        for (int i = 0; i < 100; ++i) {
            // The first 40 bars, the left 120 of 300 units, take the opaque colour; the others are
            // blended.
            painter.setBrush(i < 40 ? played : rest);
            painter.drawRoundedRect(boxes[i], bar / 2, bar / 2);
        }
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_BareRoundedRects)->MinTime(0.3)->Repetitions(9)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    // Qt picks its platform plugin while the application object is constructed, so this must come
    // first; it lets the bench run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    // The keys must match the names of the registered functions exactly.
    const double wave = recorder.perIteration["BM_WaveformPainter"];
    const double bare = recorder.perIteration["BM_BareRoundedRects"];
    std::printf("waveform %.1f us, bare rounded rects %.1f us\n", wave / 1e3, bare / 1e3);
    doz::bench::ratioGoal("wave_paint_vs_bare", wave, bare, 1.3);
    return 0;
}
