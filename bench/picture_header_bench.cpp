// Reading a picture's kind and size from its first bytes, against the image library reading the
// same headers (its reader's format and size, no pixels); and walking a 12 MP JPEG's first scan
// without making pixels, against the library's cheapest decode of the same bytes (scaled to an
// eighth, so that its entropy decoding runs whole and its pixel work is small). Goals: the header
// at most a tenth of the library's header read; the scan walk at most twice the eighth-scale decode.
#include "median_recorder.h"
#include "media/picture_size.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace doz;

namespace {

// A photo-like picture: gradients with fine detail, so that the JPEG's coded data is not trivial.
QImage photo(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgb((x * 255) / width, (y * 255) / height, ((x ^ y) * 7) & 0xff);
    }
    return image;
}

QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 85);
    return bytes;
}

struct Samples {
    QByteArray jpeg = encoded(photo(4000, 3000), "JPEG");
    QByteArray png = encoded(photo(1200, 900), "PNG");
    QByteArray webp = encoded(photo(1200, 900), "WEBP");
};

const Samples &samples()
{
    static const Samples s;
    return s;
}

QImage decode(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return reader.read();
}

// The library's header read: the reader's format and size, no pixels.
QSize libraryHeader(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    benchmark::DoNotOptimize(reader.format());
    return reader.size();
}

// The library's cheapest decode of the whole coded data: an eighth of the size.
QImage decodeEighth(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    reader.setScaledSize(size / 8);
    return reader.read();
}

void BM_Headers(benchmark::State &state)
{
    const Samples &s = samples();
    for (auto _ : state) {
        benchmark::DoNotOptimize(pictureHeader(s.jpeg));
        benchmark::DoNotOptimize(pictureHeader(s.png));
        benchmark::DoNotOptimize(pictureHeader(s.webp));
    }
}
BENCHMARK(BM_Headers)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_LibraryHeaders(benchmark::State &state)
{
    const Samples &s = samples();
    for (auto _ : state) {
        benchmark::DoNotOptimize(libraryHeader(s.jpeg));
        benchmark::DoNotOptimize(libraryHeader(s.png));
        benchmark::DoNotOptimize(libraryHeader(s.webp));
    }
}
BENCHMARK(BM_LibraryHeaders)->MinTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_JpegScan(benchmark::State &state)
{
    const Samples &s = samples();
    for (auto _ : state)
        benchmark::DoNotOptimize(jpegScanShort(s.jpeg));
}
BENCHMARK(BM_JpegScan)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_DecodeJpegEighth(benchmark::State &state)
{
    const Samples &s = samples();
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeEighth(s.jpeg));
}
BENCHMARK(BM_DecodeJpegEighth)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv); // image format plugins are found through the application
    benchmark::Initialize(&argc, argv);
    if (samples().webp.isEmpty() || decode(samples().jpeg).isNull()) {
        std::printf("picture_header_bench: the JPEG or WebP image plugin is missing\n");
        return 1;
    }
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    const bool header = doz::bench::ratioGoal("picture_header_vs_decode", recorder.perIteration["BM_Headers"],
                                              recorder.perIteration["BM_LibraryHeaders"], 0.1, 4);
    const bool scan = doz::bench::ratioGoal("jpeg_scan_vs_decode", recorder.perIteration["BM_JpegScan"],
                                            recorder.perIteration["BM_DecodeJpegEighth"], 2, 4);
    return header && scan ? 0 : 1;
}
