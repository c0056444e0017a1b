// A windowed read as the UI thread sees it: asked on the UI thread, answered by the store's worker
// thread, resumed on the UI thread, on the store-core benchmark's read data.

#include "store_bench_data.h"

#include "cache/chat_cache_io.h"
#include "store/device_store.h"
#include "store/store_schema.h"

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace doz::store;
using namespace doz::store::bench;

namespace {

const QString kOrigin = QStringLiteral("https://doz.example");
constexpr qint64 kUser = 7;

// Points at the store local to main, because a benchmark function receives only its State. It is
// set before the benchmarks run.
IsolateDeviceStore *g_store = nullptr;
std::vector<double> g_trip;

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

QCoro::Task<std::optional<StoreWindow>> readOnce(IsolateDeviceStore &store, int kind, qint64 chat, qint64 anchor)
{
    // Each case has its own braces because a switch may not jump past the initialisation of t. The
    // named task stays alive in the coroutine frame until its answer arrives.
    switch (kind) {
    case 0: {
        auto t = store.openNewest(chat, QString());
        co_return co_await t;
    }
    case 1: {
        auto t = store.readBefore(chat, QString(), anchor);
        co_return co_await t;
    }
    case 2: {
        auto t = store.readAfter(chat, QString(), anchor);
        co_return co_await t;
    }
    default: {
        auto t = store.readAround(chat, QString(), anchor);
        co_return co_await t;
    }
    }
}

void BM_RoundTrip(benchmark::State &state)
{
    QRandomGenerator random(7);
    for (auto _ : state) {
        const qint64 chat = 1 + random.bounded(kReadChats);
        const qint64 anchor = 2 + random.bounded(kPerChat - 2);
        const int kind = int(random.bounded(4));
        // Wall time is used because the answer is produced on another thread, whose work this
        // thread's CPU clock would not count.
        const auto t0 = std::chrono::steady_clock::now();
        // Runs an event loop on this thread until the task finishes, so reads go one at a time and
        // none waits behind another from this loop.
        std::optional<StoreWindow> w = QCoro::waitFor(readOnce(*g_store, kind, chat, anchor));
        g_trip.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        // Anchors from 2 to 99 have messages on both sides, so an empty window means the data was
        // not found, and its time would say nothing about a real read.
        if (!w || w->messages.isEmpty())
            state.SkipWithError("empty window");
        benchmark::DoNotOptimize(w);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("cache"));
    const QString folder = QDir(root).filePath(doz::originFolderName(kOrigin));
    // SQLite creates a database file but not the folders above it.
    QDir().mkpath(folder);
    {
        // The 7 in the file name matches kUser, so change them together. The block drops this
        // handle before the store opens.
        auto db = openStoreDatabase(QDir(folder).filePath(QStringLiteral("7.db")), kOrigin, kUser);
        fillReadStore(*db);
    }
    IsolateDeviceStore store(root);
    g_store = &store;
    if (!QCoro::waitFor(store.open(std::nullopt, kOrigin, kUser))) {
        std::fprintf(stderr, "store did not open\n");
        // Only a failed open gives a non-zero exit code; a missed goal is just printed.
        return 1;
    }

    benchmark::RegisterBenchmark("store_roundtrip", BM_RoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // For 20,000 samples these are the sorted values at index 10,000 and 19,800.
    const double p50 = percentile(g_trip, 0.5), p99 = percentile(g_trip, 0.99);
    std::printf("round trip: p50 %.3f ms, p99 %.3f ms over %zu reads\n", p50, p99, g_trip.size());
    std::printf("goal: store_roundtrip_p99_ms %.3f ms limit 5 %s\n", p99, p99 <= 5.0 ? "pass" : "miss");
    return 0;
}
