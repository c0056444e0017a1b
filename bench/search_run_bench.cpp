// Merging message search pages: five servers paged twenty times (thirty hits a page, some
// messages returned by two servers), each round merged and its snapshot delivered, against plain
// code doing the same merge on the same pages: the servers' pages merged by their heads, newest
// first, repeats dropped through a set kept across rounds, each hit appended to the snapshot.
#include "median_recorder.h"
#include "state/search_run.h"
#include "state/search_source.h"

#include <QCoreApplication>
#include <QSet>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace doz;

namespace {

constexpr int kLanes = 5;
constexpr int kRounds = 20;
constexpr int kPerPage = 30;

// Page p of lane l: dates fall with the page; every fifth hit is a message the next lane returns too.
QList<SearchHit> pageOf(int lane, int page)
{
    QList<SearchHit> hits;
    for (int i = 0; i < kPerPage; ++i) {
        const int order = page * kPerPage + i;
        SearchHit hit;
        const bool shared = i % 5 == 0;
        const int owner = shared ? (lane + kLanes - 1) % kLanes : lane;
        hit.chat = 100 + owner;
        hit.message.id = 1'000'000 - order * 10 - owner;
        hit.message.date = QDateTime::fromSecsSinceEpoch(1'700'000'000 - order * 60 - owner * 7);
        hit.server = QStringLiteral("https://node%1.example").arg(lane);
        hits.append(hit);
    }
    return hits;
}

// A server that answers at once from the pages above.
class PagedSource final : public SearchSource {
public:
    explicit PagedSource(int lane) : _lane(lane) {}
    QCoro::Task<SearchPage> page(QString, AbortSignal, bool, std::optional<QString> cursor) override
    {
        const int p = cursor ? cursor->toInt() : 0;
        SearchPage page;
        page.hits = pageOf(_lane, p);
        if (p + 1 < kRounds)
            page.next = QString::number(p + 1);
        co_return page;
    }
    QString server() const override { return QStringLiteral("https://node%1.example").arg(_lane); }

private:
    int _lane;
};

// Every lane a paged source of its own, made afresh at each start.
class PagedLanes final : public SearchRunHost {
public:
    std::vector<std::shared_ptr<SearchSource>> sources() override
    {
        std::vector<std::shared_ptr<SearchSource>> sources;
        for (int i = 0; i < kLanes; ++i)
            sources.push_back(std::make_shared<PagedSource>(i));
        return sources;
    }
};

void BM_SearchRunMerge(benchmark::State &state)
{
    for (auto _ : state) {
        SearchRun::Wiring wiring;
        wiring.host = std::make_unique<PagedLanes>();
        wiring.unsupportedHosts = std::make_shared<QSet<QString>>();
        SearchRun run(std::move(wiring));
        qsizetype shown = 0;
        auto stream = run.run(QStringLiteral("an"));
        QObject::connect(stream.get(), &SearchSubscription::view,
                         [&shown](const MergedView &view) { shown = view.hits.size(); });
        for (int round = 1; round < kRounds; ++round) {
            QCoreApplication::sendPostedEvents();
            auto more = run.more();
            (void)more;
        }
        QCoreApplication::sendPostedEvents();
        benchmark::DoNotOptimize(shown);
    }
}
BENCHMARK(BM_SearchRunMerge)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

bool newerFirst(const SearchHit &a, const SearchHit &b)
{
    if (a.message.date != b.message.date)
        return a.message.date > b.message.date;
    if (a.server != b.server)
        return a.server < b.server;
    return a.message.id > b.message.id;
}

void BM_PlainMerge(benchmark::State &state)
{
    for (auto _ : state) {
        QList<SearchHit> merged; // the snapshot each round delivers
        QSet<std::pair<qint64, qint64>> seen;
        qsizetype shown = 0;
        for (int round = 0; round < kRounds; ++round) {
            std::vector<QList<SearchHit>> lanes;
            std::vector<qsizetype> heads(kLanes, 0);
            for (int lane = 0; lane < kLanes; ++lane)
                lanes.push_back(pageOf(lane, round));
            for (;;) {
                int best = -1;
                for (int lane = 0; lane < kLanes; ++lane) {
                    if (heads[size_t(lane)] < lanes[size_t(lane)].size()
                        && (best < 0
                            || newerFirst(lanes[size_t(lane)][heads[size_t(lane)]],
                                          lanes[size_t(best)][heads[size_t(best)]])))
                        best = lane;
                }
                if (best < 0)
                    break;
                SearchHit &hit = lanes[size_t(best)][heads[size_t(best)]++];
                if (!seen.contains({hit.chat, hit.message.id})) {
                    seen.insert({hit.chat, hit.message.id});
                    merged.append(std::move(hit));
                }
            }
            shown = merged.size();
        }
        benchmark::DoNotOptimize(shown);
    }
}
BENCHMARK(BM_PlainMerge)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    const bool pass = doz::bench::ratioGoal("search_merge_vs_sort", recorder.perIteration["BM_SearchRunMerge"],
                                            recorder.perIteration["BM_PlainMerge"], 0.6);
    return pass ? 0 : 1;
}
