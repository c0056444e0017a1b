// In-chat find over a 10,000-message window of Vietnamese texts: each row's find work (whether it
// holds every word, and its lit ranges through the shared cache) against a case-insensitive
// QString::indexOf of the same words over the same texts; cold over the whole window, and again
// for the 60 rows on screen once the cache holds them.
#include "median_recorder.h"
#include "search/fold.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <benchmark/benchmark.h>

#include <vector>

using namespace doz;

namespace {

constexpr int kWindow = 10'000;
constexpr int kVisible = 60;

const char *const kSentences[] = {
    "Chiều nay anh có rảnh không, mình đi cà phê ở bờ sông Hàn nhé?",
    "Em gửi lại báo cáo tháng này, anh xem giúp phần số liệu ở trang 3.",
    "Đà Nẵng hôm nay mưa to quá, đường Nguyễn Văn Linh ngập hết rồi.",
    "Nhớ mang theo áo mưa và sạc dự phòng khi đi công tác nha.",
    "Cuối tuần này cả nhà về quê ăn giỗ ông nội, con sắp xếp thời gian về sớm.",
    "Tài liệu họp đã được cập nhật trên thư mục chung, mọi người kiểm tra giúp.",
    "Giá vé máy bay đi Hà Nội dịp Tết tăng gấp đôi so với năm ngoái!",
    "Bạn ơi cho mình xin công thức món mì Quảng hôm trước nhé, ngon tuyệt.",
    "ĐIỆN THOẠI hỏng màn hình rồi, mai mang ra tiệm sửa ở đường Lê Duẩn.",
    "Lịch khám răng của bé là 9 giờ sáng thứ Năm, đừng quên nhé.",
};

// The texts are built once, on the first call, and live until the program ends, so every benchmark
// reads the same strings and may keep references to them.
const std::vector<QString> &window()
{
    static const std::vector<QString> texts = [] {
        std::vector<QString> out;
        out.reserve(kWindow);
        constexpr int n = int(sizeof(kSentences) / sizeof(kSentences[0]));
        for (int i = 0; i < kWindow; ++i) {
            QString text = QString::fromUtf8(kSentences[i % n]);
            // Every third text is two sentences long, to vary the length. For i = 3 the second one
            // has index (21 + 3) % 10 = 4.
            if (i % 3 == 0)
                text += QLatin1Char(' ') + QString::fromUtf8(kSentences[(i * 7 + 3) % n]);
            // The number makes each text unique. Without it the ten sentences would repeat, and
            // the cold run could find most rows in the cache.
            text += QStringLiteral(" (%1)").arg(i);
            out.push_back(std::move(text));
        }
        return out;
    }();
    return texts;
}

const QString kQuery = QStringLiteral("sông Hàn");

// Folded once and then reused, as the query stays the same from row to row. The same list is
// passed when the cache is filled and when it is read.
const QStringList &words()
{
    static const QStringList folded = foldWords(kQuery);
    return folded;
}

// The words as typed, with their case and accents, because indexOf ignores only case. kQuery must
// keep single spaces between its words: a double space would give an empty word, and the search in
// indexOfRow would then never move forward.
const QStringList &typedWords()
{
    static const QStringList typed = kQuery.split(QLatin1Char(' '));
    return typed;
}

// The work of one row: whether the text holds every word, and its ranges through the cache.
void findRow(const QString &text, HighlightCache &cache)
{
    // The two calls are independent: the ranges are asked for even when the row does not hold
    // every word. DoNotOptimize keeps the unused results from being dropped.
    benchmark::DoNotOptimize(hasAll(text, words()));
    benchmark::DoNotOptimize(cache.ranges(text, words()));
}

// Every case-insensitive occurrence of every word.
void indexOfRow(const QString &text)
{
    int found = 0;
    for (const QString &word : typedWords()) {
        // The search resumes after the end of each match, so matches do not overlap, and it ends
        // when indexOf returns -1.
        for (qsizetype at = text.indexOf(word, 0, Qt::CaseInsensitive); at >= 0;
             at = text.indexOf(word, at + word.size(), Qt::CaseInsensitive))
            ++found;
    }
    benchmark::DoNotOptimize(found);
}

void BM_FindWindowCold(benchmark::State &state)
{
    HighlightCache &cache = HighlightCache::shared();
    for (auto _ : state) {
        // Cleared in every iteration, and inside the timed loop. Without this, only the first pass
        // could be cold.
        cache.clear();
        for (const QString &text : window())
            findRow(text, cache);
    }
}
BENCHMARK(BM_FindWindowCold)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_IndexOfWindow(benchmark::State &state)
{
    for (auto _ : state) {
        for (const QString &text : window())
            indexOfRow(text);
    }
}
BENCHMARK(BM_IndexOfWindow)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

// Measures the rows on screen when their ranges are already cached. Only the ranges come from the
// cache: hasAll is not given it and does its work again for each row.
void BM_FindVisibleWarm(benchmark::State &state)
{
    HighlightCache &cache = HighlightCache::shared();
    // Drops what the cold benchmark left, then the loop below stores the ranges of just the 60
    // rows, before timing begins.
    cache.clear();
    const std::vector<QString> &texts = window();
    for (int i = 0; i < kVisible; ++i)
        cache.ranges(texts[std::size_t(i)], words());
    for (auto _ : state) {
        for (int i = 0; i < kVisible; ++i)
            findRow(texts[std::size_t(i)], cache);
    }
}
BENCHMARK(BM_FindVisibleWarm)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

// The baseline for the warm run, over the same first 60 texts. Nothing is cached on this side, so
// it repeats the full search in each iteration.
void BM_IndexOfVisible(benchmark::State &state)
{
    const std::vector<QString> &texts = window();
    for (auto _ : state) {
        for (int i = 0; i < kVisible; ++i)
            indexOfRow(texts[std::size_t(i)]);
    }
}
BENCHMARK(BM_IndexOfVisible)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

// Runs the benchmarks with the recorder as their reporter, then compares them in pairs by function
// name, so a renamed benchmark must be renamed here as well.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    // The last argument is the limit for the first time divided by the second: 12 ms against 4 ms
    // would be 3, within the 5 allowed. The result is not used, so a missed goal does not change
    // the exit code.
    doz::bench::ratioGoal("find_window_10k_vs_indexof", recorder.perIteration["BM_FindWindowCold"],
                          recorder.perIteration["BM_IndexOfWindow"], 5);
    doz::bench::ratioGoal("find_visible_warm_vs_indexof", recorder.perIteration["BM_FindVisibleWarm"],
                          recorder.perIteration["BM_IndexOfVisible"], 2);
    return 0;
}
