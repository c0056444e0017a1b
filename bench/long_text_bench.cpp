// Long text segments: the cut of a 1 MB message, cold and from the cache, with one global match of
// the fence pattern over the same text beside it for scale.
#include "median_recorder.h"
#include "models/chat_message.h"
#include "models/plain_text.h"
#include "messages/ui/segment_list.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QRegularExpressionMatchIterator>
#include <QString>

#include <benchmark/benchmark.h>

#include <cstdio>

using namespace doz;

namespace {

constexpr qsizetype kLength = 1 << 20; // UTF-16 units

// Paragraphs of Vietnamese prose with marks, code blocks, and now and then a paragraph of several
// thousand units on one line, so that every kind of boundary is looked for somewhere.
const QString &longText()
{
    static const QString text = [] {
        const QString sentence = QStringLiteral("Hôm nay chúng ta xem **bản kế hoạch** mới và đọc `ghi chú` ở "
                                                "https://vi.example/ke-hoach cùng @nguoidung nhé. ");
        const QString code = QStringLiteral("```python\nfor i in range(10):\n    print('xin chào', i)\n```\n\n");
        QString out;
        out.reserve(kLength + 4096);
        int paragraph = 0;
        while (out.size() < kLength) {
            const int sentences = paragraph % 9 == 8 ? 60 : 3 + paragraph % 5;
            for (int i = 0; i < sentences; ++i)
                out += sentence;
            out += paragraph % 4 == 3 ? QStringLiteral("\n") : QStringLiteral("\n\n");
            if (paragraph % 7 == 6)
                out += code;
            ++paragraph;
        }
        out.truncate(kLength);
        return out;
    }();
    return text;
}

ChatMessage messageWith(qint64 id, const QString &text)
{
    ChatMessage m;
    m.id = id;
    m.text = text;
    return m;
}

void BM_SegmentsCold(benchmark::State &state)
{
    qint64 id = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(segmentsFor(messageWith(id++, longText())));
        // Push the big cut out of the cache so that the cache never holds dozens of them.
        state.PauseTiming();
        for (int i = 0; i < 64; ++i)
            segmentsFor(messageWith(-1 - i, QString()));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SegmentsCold)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SegmentsCached(benchmark::State &state)
{
    const ChatMessage message = messageWith(0, longText());
    segmentsFor(message);
    for (auto _ : state)
        benchmark::DoNotOptimize(segmentsFor(message));
}
BENCHMARK(BM_SegmentsCached)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_FenceMatch(benchmark::State &state)
{
    for (auto _ : state) {
        qsizetype ends = 0;
        auto it = fencedCode().globalMatch(longText());
        while (it.hasNext())
            ends += it.next().capturedEnd();
        benchmark::DoNotOptimize(ends);
    }
}
BENCHMARK(BM_FenceMatch)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

void printGoal(const char *name, double value, const char *unit, double limit)
{
    const bool pass = value > 0 && value <= limit;
    std::printf("goal: %s %.3f %s limit %g %s\n", name, value, unit, limit, pass ? "pass" : "miss");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    const double cold = recorder.perIteration["BM_SegmentsCold"];
    const double cached = recorder.perIteration["BM_SegmentsCached"];
    const double fences = recorder.perIteration["BM_FenceMatch"];
    std::printf("segments of %lld units: cold %.3f ms, cached %.3f us; one fence match %.3f ms\n",
                static_cast<long long>(kLength), cold / 1e6, cached / 1e3, fences / 1e6);
    printGoal("segments_cold_1mb_ms", cold / 1e6, "ms", 30);
    printGoal("segments_cached_us", cached / 1e3, "us", 5);
    return 0;
}
