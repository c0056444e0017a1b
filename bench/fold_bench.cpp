// Search folding: folding a long Vietnamese text against lower-casing it with Qt, and a cold
// highlight of two query words against folding the same text.
#include "search/fold.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace doz;

namespace {

// Mixes accented lower-case letters, capitals, digits and punctuation, so folding meets more than
// plain ASCII. The trailing newline separates the repeated copies.
const char kParagraph[] =
    "Đà Nẵng là thành phố trực thuộc trung ương, nằm ở vùng Nam Trung Bộ Việt Nam. Thành phố có bờ biển dài, "
    "nhiều bãi tắm đẹp và những cây cầu nổi tiếng bắc qua sông Hàn. Người dân ở đây thân thiện; ẩm thực phong "
    "phú với mì Quảng, bánh tráng cuốn thịt heo và hải sản tươi ngon. Năm 2023, lượng khách du lịch tăng mạnh "
    "(hơn 8,5 triệu lượt) và nhiều sự kiện quốc tế được tổ chức tại đây! ĐIỆN THOẠI: 0236-3822-xxx.\n";

// Whole paragraphs up to about the given size in UTF-8 bytes.
QString vietnamese(int bytes)
{
    const QByteArray paragraph(kParagraph);
    QByteArray text;
    // Stops before a copy would pass the limit, so no multi-byte character is cut in half. The
    // result may fall short by almost one paragraph, and is empty if the limit is below one
    // paragraph.
    while (text.size() + paragraph.size() <= bytes)
        text += paragraph;
    return QString::fromUtf8(text);
}

const QString &megabyte()
{
    // Built on the first call and then shared. The benchmarks fetch it before their timing loop,
    // so building it is not measured.
    static const QString text = vietnamese(1 << 20);
    return text;
}

const QString &tenKilobytes()
{
    static const QString text = vietnamese(10 << 10);
    return text;
}

void BM_Fold(benchmark::State &state)
{
    const QString &text = megabyte();
    for (auto _ : state)
        benchmark::DoNotOptimize(fold(text));
}
// Five repetitions of at least 0.3 s each. Reporting only aggregates hands Recorder the median row
// it looks for.
BENCHMARK(BM_Fold)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ToLower(benchmark::State &state)
{
    const QString &text = megabyte();
    for (auto _ : state)
        benchmark::DoNotOptimize(text.toLower());
}
BENCHMARK(BM_ToLower)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

// Uncached: the ranges are computed on every call.
void BM_Highlights(benchmark::State &state)
{
    const QString &text = tenKilobytes();
    // The query is folded once outside the loop, so only the search for ranges is timed.
    const QStringList words = foldWords(u"sông Hàn");
    for (auto _ : state)
        benchmark::DoNotOptimize(highlights(text, words));
}
BENCHMARK(BM_Highlights)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

// Baseline for BM_Highlights: it must use the same ten-kilobyte text, or their ratio would mean
// nothing.
void BM_FoldTen(benchmark::State &state)
{
    const QString &text = tenKilobytes();
    for (auto _ : state)
        benchmark::DoNotOptimize(fold(text));
}
BENCHMARK(BM_FoldTen)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the median processor time per iteration of each benchmark.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            // Other aggregates, such as the mean, are skipped. The key is the bare function name,
            // without the suffixes for minimum time and repetitions, so main can look up "BM_Fold"
            // directly.
            if (r.aggregate_name == "median")
                perIteration[r.run_name.function_name] = r.GetAdjustedCPUTime();
        }
        // The base class still prints the usual table.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perIteration;
};

void goal(const char *name, double part, double whole, double limit)
{
    const double ratio = whole > 0 ? part / whole : 0;
    // A benchmark that did not run, for instance because of a filter on the command line, is
    // looked up as 0 and must come out as a miss, not as a perfect ratio. With 3.2 against 1.0 the
    // ratio is 3.20, which passes a limit of 4.
    const bool pass = part > 0 && whole > 0 && ratio <= limit;
    std::printf("goal: %s %.2f x limit %g %s\n", name, ratio, limit, pass ? "pass" : "miss");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    goal("fold_vs_tolower", recorder.perIteration["BM_Fold"], recorder.perIteration["BM_ToLower"], 4);
    goal("highlights_vs_fold", recorder.perIteration["BM_Highlights"], recorder.perIteration["BM_FoldTen"], 3);
    return 0;
}
