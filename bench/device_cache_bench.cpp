// The device cache's figures of a store of 200,000 messages in 2,000 chats, read through the
// store's worker (the total and the chat sizes side by side, as the screen asks them), against the
// raw SELECT of the same figures on the same file; and the device cache screen's first paint of
// 2,000 stored chats against a bare list view of 2,000 text rows.
#include "median_recorder.h"
#include "store_bench_data.h"

#include "cache/chat_cache_io.h"
#include "keyring/local_store.h"
#include "l10n/l10n.h"
#include "state/device_cache.h"
#include "storage/ui/device_cache_screen.h"
#include "store/device_store.h"
#include "store/store_schema.h"
#include "store/store_stats.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QAbstractItemModel>
#include <QListView>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

using namespace doz;

namespace {

// Four benchmarks in two pairs are run by main, which then prints the ratio within each pair. The
// figures pair shares the one Stores object: one side asks the cache model over the device store,
// the other queries the same file through a connection of its own. The screen pair reads no store,
// since FixedCache answers from memory and both sides render a new window into an image.
// Coroutines are finished from plain code by awaitTask and awaitDone, which pump the event loop,
// so the application object has to exist before stores() is first called.
const QString kOrigin = QStringLiteral("https://bench.example");
constexpr qint64 kUser = 7;
constexpr QSize kWindow(960, 720);

// Bridges a coroutine to plain code: an inner task puts the result in the optional, and the loop
// pumps events so that the awaited work can resume on this thread.
template<typename T>
T awaitTask(QCoro::Task<T> task)
{
    std::optional<T> out;
    // The lambda captures nothing: the task is moved into the coroutine's own frame as a
    // parameter, where it stays alive across suspensions.
    auto run = [](QCoro::Task<T> t, std::optional<T> &into) -> QCoro::Task<> { into = co_await std::move(t); };
    auto running = run(std::move(task), out);
    QDeadlineTimer deadline(60'000);
    while (!out && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return std::move(*out);
}

// The counterpart for tasks without a result: a flag marks the end, as std::optional<void> cannot
// exist.
void awaitDone(QCoro::Task<> task)
{
    bool done = false;
    auto run = [](QCoro::Task<> t, bool &flag) -> QCoro::Task<> {
        co_await std::move(t);
        flag = true;
    };
    auto running = run(std::move(task), done);
    QDeadlineTimer deadline(60'000);
    while (!done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

struct Stores {
    QTemporaryDir dir;
    QString path;
    MemoryStore local;
    std::unique_ptr<store::IsolateDeviceStore> device;
    std::unique_ptr<StoreDeviceCache> cache;
    std::shared_ptr<store::Db> raw;

    Stores()
    {
        // The device store is given only the root folder, the origin and the user, so the file
        // must lie where it will look: the origin's folder, then 7.db for user 7.
        const QString folder = QDir(dir.path()).filePath(originFolderName(kOrigin));
        QDir().mkpath(folder);
        path = QDir(folder).filePath(QString::number(kUser) + QStringLiteral(".db"));
        {
            // The inner scope lets go of this connection once the store is filled, before the
            // device store opens the file.
            auto db = store::openStoreDatabase(path, kOrigin, kUser);
            store::bench::fillReadStore(*db);
        }
        device = std::make_unique<store::IsolateDeviceStore>(dir.path());
        const std::optional<store::StoreBoot> boot = awaitTask(device->open(std::nullopt, kOrigin, kUser));
        if (!boot)
            std::fprintf(stderr, "the store did not open\n");
        cache = std::make_unique<StoreDeviceCache>(&local, device.get(), StoreDeviceCache::Operations{});
        raw = store::openStoreDatabase(path, kOrigin, kUser);
    }
};

Stores &stores()
{
    static Stores *s = new Stores; // lives to the end of the process, past the application object
    return *s;
}

// QCoro tasks start when called, so both questions are under way before the first co_await. The
// sum has no meaning of its own; it only makes both answers used.
QCoro::Task<qint64> bothFigures(DeviceCache &cache)
{
    auto total = cache.messagesBytes();
    auto sizes = cache.chatSizes();
    const qint64 bytes = co_await std::move(total);
    const QList<store::StoreChatSize> chats = co_await std::move(sizes);
    co_return bytes + chats.size();
}

void BM_CacheFigures(benchmark::State &state)
{
    Stores &s = stores();
    for (auto _ : state)
        benchmark::DoNotOptimize(awaitTask(bothFigures(*s.cache)));
}
// CPU time is taken for the whole process, so work done on other threads counts too.
BENCHMARK(BM_CacheFigures)->MeasureProcessCPUTime()->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);

// The same figures straight from the file: its length and the chats' sizes, twice (as the two asks).
void BM_RawFigures(benchmark::State &state)
{
    Stores &s = stores();
    for (auto _ : state) {
        qint64 sum = 0;
        for (int ask = 0; ask < 2; ++ask) {
            // QFileInfo gives size 0 for a file that does not exist, so an absent -wal file adds
            // nothing.
            sum += QFileInfo(s.path).size() + QFileInfo(s.path + QStringLiteral("-wal")).size();
            store::Query q(*s.raw, "SELECT chat, n, bytes FROM chats WHERE n > 0 ORDER BY bytes DESC");
            while (q.next())
                sum += q.i64(0) + q.i64(1) + q.i64(2);
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_RawFigures)->MeasureProcessCPUTime()->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);

// A cache model that answers 2,000 chats at once, so the screen's own cost is what is measured.
class FixedCache final : public DeviceCache {
public:
    explicit FixedCache(LocalStore *local) : DeviceCache(local, nullptr)
    {
        // Sizes differ from chat to chat: 40,017 bytes for chat 1, 40,034 for chat 2, and so on.
        for (int c = 1; c <= store::bench::kReadChats; ++c)
            _chats.append(store::StoreChatSize{c, 100, qint64(40'000 + c * 17)});
        // Called last, when the list is filled and this class's overrides are in force; a virtual
        // call from the base constructor would not reach them.
        _start();
    }
    QCoro::Task<qint64> messagesBytes() override { co_return 90'000'000; }
    QCoro::Task<QList<store::StoreChatSize>> chatSizes() override { co_return QList<store::StoreChatSize>(_chats); }
    // The changing operations do nothing, so the same full list serves each iteration.
    QCoro::Task<> clear() override { co_return; }
    QCoro::Task<> clearChat(qint64) override { co_return; }
    QCoro::Task<> rebuild() override { co_return; }

private:
    QList<store::StoreChatSize> _chats;
};

void BM_ScreenFirstPaint(benchmark::State &state)
{
    MemoryStore local;
    FixedCache cache(&local);
    // Finished before the loop, which keeps it out of the timing.
    awaitDone(cache.written());
    QImage canvas(kWindow, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QWidget window;
        window.resize(kWindow);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        // No known chats: every row shows its id, as for chats the account no longer lists.
        auto *screen = new DeviceCacheScreen({.cache = &cache, .inPanel = true, .ownId = kUser}, &window);
        layout->addWidget(screen);
        // The rows must be loaded before the render, or the paint would be of an unfinished
        // screen.
        awaitDone(screen->load());
        window.render(&canvas);
        benchmark::DoNotOptimize(canvas.constBits());
        // Guards the figure: a screen listing fewer chats would look faster than it is.
        if (screen->chatList()->model()->rowCount() != store::bench::kReadChats)
            state.SkipWithError("the screen did not list every chat");
    }
}
BENCHMARK(BM_ScreenFirstPaint)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_BareList(benchmark::State &state)
{
    QStringList rows;
    // The row texts are made outside the timing; the KB figure runs from 40 to 99, so it keeps two
    // digits.
    for (int c = 1; c <= store::bench::kReadChats; ++c)
        rows.append(QStringLiteral("Cuộc trò chuyện %1 · 100 tin · %2 KB").arg(c).arg(40 + c % 60));
    QImage canvas(kWindow, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QWidget window;
        window.resize(kWindow);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *list = new QListView(&window);
        // A view does not own its model, so the list is made its parent and both go with the
        // window.
        auto *model = new QStringListModel(rows, list);
        list->setModel(model);
        layout->addWidget(list);
        window.render(&canvas);
        benchmark::DoNotOptimize(canvas.constBits());
    }
}
BENCHMARK(BM_BareList)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    // Qt picks its platform plug-in when the application object is made, so this must come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    setAppLanguage("vi");
    // Fills and opens the store now, so that the first figures benchmark does not pay for it.
    stores();
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    const double figures = recorder.perIteration["BM_CacheFigures"];
    const double raw = recorder.perIteration["BM_RawFigures"];
    const double screen = recorder.perIteration["BM_ScreenFirstPaint"];
    const double bare = recorder.perIteration["BM_BareList"];
    // Recorded times are in nanoseconds: 2,500,000 prints as 2.500 ms.
    std::printf("figures %.3f ms, raw %.3f ms; screen %.3f ms, bare list %.3f ms\n", figures / 1e6, raw / 1e6,
                screen / 1e6, bare / 1e6);
    // The last argument is the ratio limit. The results are not used here: the exit status is 0
    // whether or not a goal is met.
    doz::bench::ratioGoal("device_cache_stats_vs_raw", figures, raw, 3);
    doz::bench::ratioGoal("device_cache_screen_vs_bare", screen, bare, 3);
    return 0;
}
