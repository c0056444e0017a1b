// Painting a screenful of avatars through the shared cache, against drawing the same number of
// ready round pixmaps. Goal: the cache costs at most twice the bare drawing, at pixel ratios 1 and 2.
#include "median_recorder.h"

#include "avatars/avatar_catalog.h"
#include "avatars/ui/avatar_paint.h"
#include "avatars/ui/avatar_pictures.h"
#include "base/asset_paths.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

using namespace doz;

namespace {

// Fills one grid of avatars in two ways, each at two pixel ratios, and judges the pair that
// compares worst. Both ways take their places from the one scene and draw on the same kind of
// canvas. paintAvatars runs warm first, which needs a live application for its events, while
// barePixmaps makes its discs ahead of its timed loop. The recorder files its results under the
// benchmark functions' names, and main builds those names again to look them up, so a rename has
// to be made in both places.
constexpr int kCount = 1000;
constexpr int kPictures = 800;
constexpr double kSize = 44;
constexpr int kColumns = 40;

struct Scene {
    std::vector<AvatarSpec> specs;
    std::vector<QPointF> places;
};

const Scene &scene()
{
    // Built at the first call and shared from then on; both sides make that call before their
    // timed loops, so building is not measured.
    static const Scene built = [] {
        Scene s;
        const auto &presets = AvatarCatalog::builtIn().presets;
        for (int i = 0; i < kCount; ++i) {
            AvatarSpec spec;
            spec.id = 1000 + i;
            spec.name = QStringLiteral("%1 Nguyễn").arg(QChar(u'A' + i % 26));
            if (i < kPictures)
                spec.key = QStringLiteral("p-") + presets[i % presets.size()].id;
            s.specs.push_back(spec);
            // The index is divided as an integer before the step of 48 is applied: avatar 41 gets
            // column 1 and row 1, so (48, 48).
            s.places.emplace_back((i % kColumns) * (kSize + 4), (i / kColumns) * (kSize + 4));
        }
        return s;
    }();
    return built;
}

QImage canvas(double ratio)
{
    // Rounds up so that a part-filled last row still gets its space: (1000 + 39) / 40 is 25 rows,
    // which makes 1920 by 1200 pixels at ratio 1.
    const int rows = (kCount + kColumns - 1) / kColumns;
    QImage image(int(kColumns * (kSize + 4) * ratio), int(rows * (kSize + 4) * ratio),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    return image;
}

void paintAll(QImage &image)
{
    const Scene &s = scene();
    QPainter painter(&image);
    for (int i = 0; i < kCount; ++i)
        paintAvatar(painter, QRectF(s.places[i], QSizeF(kSize, kSize)), s.specs[i]);
}

// Paints once and waits for every picture, so that the measured runs find the cache warm.
void warm(double ratio)
{
    QImage image = canvas(ratio);
    paintAll(image);
    QDeadlineTimer deadline(30'000);
    while (AvatarPictures::instance().loadsRunning() > 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

void paintAvatars(benchmark::State &state, double ratio)
{
    warm(ratio);
    QImage image = canvas(ratio);
    for (auto _ : state) {
        paintAll(image);
        benchmark::DoNotOptimize(image.constBits());
    }
}
void BM_PaintAvatars1(benchmark::State &state)
{
    paintAvatars(state, 1);
}
void BM_PaintAvatars2(benchmark::State &state)
{
    paintAvatars(state, 2);
}
BENCHMARK(BM_PaintAvatars1)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PaintAvatars2)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

// The floor: the same number of round pixmaps, made beforehand, drawn at the same places.
void barePixmaps(benchmark::State &state, double ratio)
{
    const Scene &s = scene();
    std::vector<QPixmap> ready;
    for (int i = 0; i < kCount; ++i) {
        // At ratio 2 the disc is 88 pixels wide, and the ratio set on the pixmap below brings it
        // back to 44 units on the canvas.
        QImage round(int(kSize * ratio), int(kSize * ratio), QImage::Format_ARGB32_Premultiplied);
        round.fill(Qt::transparent);
        QPainter p(&round);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromHsv((i * 37) % 360, 160, 200));
        p.drawEllipse(round.rect());
        p.end();
        QPixmap pixmap = QPixmap::fromImage(round);
        pixmap.setDevicePixelRatio(ratio);
        ready.push_back(pixmap);
    }
    QImage image = canvas(ratio);
    for (auto _ : state) {
        // A painter is opened and ended within each iteration, as in paintAll, so both sides pay
        // for it.
        QPainter painter(&image);
        for (int i = 0; i < kCount; ++i)
            painter.drawPixmap(s.places[i], ready[i]);
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
}
void BM_BarePixmaps1(benchmark::State &state)
{
    barePixmaps(state, 1);
}
void BM_BarePixmaps2(benchmark::State &state)
{
    barePixmaps(state, 2);
}
BENCHMARK(BM_BarePixmaps1)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BarePixmaps2)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    // Has to come before QApplication, which picks its platform plugin while it is constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DOZ_ASSET_DIR"))
        setAssetRoot(QStringLiteral(DOZ_SOURCE_DIR "/assets"));
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    double worst = 0;
    double paintWorst = 0;
    double bareWorst = 0;
    for (const char *ratio : {"1", "2"}) {
        const double paint = recorder.perIteration[std::string("BM_PaintAvatars") + ratio];
        const double bare = recorder.perIteration[std::string("BM_BarePixmaps") + ratio];
        std::printf("ratio %s: paintAvatar %.3f ms, bare drawPixmap %.3f ms\n", ratio, paint / 1e6, bare / 1e6);
        // Skips a ratio without a bare time, which would divide by zero. The two times are kept
        // along with their quotient because ratioGoal takes the times: with quotients of 1.4 and
        // 1.7 the second pair is passed on.
        if (bare > 0 && paint / bare >= worst) {
            worst = paint / bare;
            paintWorst = paint;
            bareWorst = bare;
        }
    }
    doz::bench::ratioGoal("avatar_paint_vs_bare", paintWorst, bareWorst, 2);
    return 0;
}
