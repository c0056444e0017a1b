// Opening a picture in the avatar cropper (header checks, the decode at its reduced size, the grey
// edge check, the page itself) against a bare QImageReader decode at the same scaled size, for a
// 4,000 × 3,000 and a 12,000 × 10,000 JPEG. Goals: the cropper costs at most 1.3 times the bare
// decode, and opening the big picture raises the process's peak memory by at most 200 MB.
#include "median_recorder.h"

#include "avatars/ui/avatar_crop.h"
#include "avatars/ui/avatar_cropper.h"
#include "support/picture_fixtures.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

using namespace doz;

namespace {

QByteArray &picture(int which)
{
    static QByteArray pictures[2];
    return pictures[which];
}

QByteArray photoJpeg(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient fill(0, 0, width, height);
    fill.setColorAt(0, QColor(200, 40, 40));
    fill.setColorAt(1, QColor(30, 60, 210));
    p.fillRect(image.rect(), fill);
    p.setPen(QPen(Qt::white, 9));
    for (int x = 0; x < width; x += 97)
        p.drawLine(x, 0, width - x, height);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 85);
    return bytes;
}

// Opens the page and waits in the event loop until the picture shows. (A loop of processEvents
// with a time limit never sleeps: it would spin on a core the decode's scaling threads want.)
bool openInCropper(const QByteArray &bytes)
{
    auto cropper = std::make_unique<AvatarCropper>(bytes);
    QEventLoop loop;
    QObject::connect(cropper.get(), &AvatarCropper::stateChanged, &loop, [&] {
        if (cropper->settled())
            loop.quit();
    });
    QTimer::singleShot(60'000, &loop, &QEventLoop::quit);
    if (!cropper->settled())
        loop.exec();
    return !cropper->state().picture.isNull();
}

QImage bareDecode(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setScaledSize(cropDecodeSize(reader.size()));
    return reader.read();
}

void cropperOpen(benchmark::State &state, int which)
{
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        if (!openInCropper(picture(which)))
            state.SkipWithError("the cropper refused the picture");
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
}
void bare(benchmark::State &state, int which)
{
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        benchmark::DoNotOptimize(bareDecode(picture(which)).constBits());
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
}
void BM_CropperOpen4000(benchmark::State &state)
{
    cropperOpen(state, 0);
}
void BM_BareDecode4000(benchmark::State &state)
{
    bare(state, 0);
}
void BM_CropperOpen12000(benchmark::State &state)
{
    cropperOpen(state, 1);
}
void BM_BareDecode12000(benchmark::State &state)
{
    bare(state, 1);
}
BENCHMARK(BM_CropperOpen4000)->UseManualTime()->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareDecode4000)->UseManualTime()->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_CropperOpen12000)->UseManualTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareDecode12000)->UseManualTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

// Resident memory figures of this process in kB, from the kernel's status file.
long statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLong();
    return -1;
}

// The rise of the peak resident size while the big picture opens.
double peakRiseMb()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5"); // resets the peak to the current size
    clear.close();
    const long before = statusKb("VmRSS:");
    openInCropper(picture(1));
    const long peak = statusKb("VmHWM:");
    return before < 0 || peak < 0 ? -1 : (peak - before) / 1024.0;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir folder;
    picture(0) = photoJpeg(4000, 3000);
    picture(1) = doz::test::stripJpeg(12'000, 10'000, folder.path());
    if (picture(1).isEmpty()) {
        std::printf("cjpeg failed: no 12,000 × 10,000 picture\n");
        return 1;
    }
    openInCropper(picture(0)); // the decoders' plug-ins load once, outside the measures
    const double rise = peakRiseMb();
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    double worst = 0;
    double cropWorst = 0;
    double bareWorst = 0;
    for (const char *size : {"4000", "12000"}) {
        const double crop = recorder.perIteration[std::string("BM_CropperOpen") + size];
        const double plain = recorder.perIteration[std::string("BM_BareDecode") + size];
        std::printf("%s: cropper open %.1f ms, bare decode %.1f ms\n", size, crop / 1e6, plain / 1e6);
        if (plain > 0 && crop / plain >= worst) {
            worst = crop / plain;
            cropWorst = crop;
            bareWorst = plain;
        }
    }
    doz::bench::ratioGoal("crop_open_vs_decode", cropWorst, bareWorst, 1.3);
    const bool pass = rise > 0 && rise <= 200;
    std::printf("goal: crop_open_peak_mb %.0f MB limit 200 %s\n", rise, pass ? "pass" : "miss");
    return 0;
}
