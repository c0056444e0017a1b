// One search keystroke in the calls tab with 3,000 loaded calls, against a bare loop that folds and
// matches the same names in the same run. Goal: the tab's keystroke costs at most three times the
// bare loop.
#include "median_recorder.h"

#include "calls/ui/calls_tab.h"
#include "models/account.h"
#include "parts/ui/home_parts.h"
#include "search/fold.h"
#include "state/calls_state.h"
#include "state/state.h"
#include "support/stand_in.h"
#include "support/stand_in_calls.h"
#include "support/state_harness.h"
#include "widgets/visible_list.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

using namespace doz;

namespace {

constexpr int kCalls = 3000;
constexpr qint64 kOwn = 1;
// Two queries typed in turn: one more letter, one less.
const QString kQueries[] = {QStringLiteral("ngu"), QStringLiteral("nguy")};

struct Host final : CallsTabHost {
    QWidget *appBar(QList<QWidget *> actions) override
    {
        // The bar is made without a parent and takes the actions as its children, so destroying
        // the bar destroys them too.
        auto *bar = new QWidget;
        for (QWidget *action : actions)
            action->setParent(bar);
        return bar;
    }
    void open(const BotInfo &) override {}
    bool peerPane() const override { return true; }
    void showPeer(const BotInfo &) override {}
};

// Member order matters: calls and parts are built from server, and the tab in main from
// parts.state and host, so the tab has to come after them and be destroyed first. names and
// usernames run in parallel, one entry per call.
struct Fixture {
    test::StandIn server;
    test::StandInCalls calls{server};
    test::StateParts parts{server.origin()};
    Host host;
    std::unique_ptr<CallsTab> tab;
    QStringList names;
    QStringList usernames;
};

// Made in main after the application and gone before it.
Fixture *made = nullptr;

Fixture &fixture()
{
    return *made;
}

// Replaces the whole text of the real search field and lays the list out, timing only those steps.
// The field is found by its object name, so a rename in the tab must be repeated here.
void BM_CallsTabKeystroke(benchmark::State &state)
{
    Fixture &f = fixture();
    auto *field = f.tab->findChild<QLineEdit *>(QStringLiteral("calls-search"));
    int turn = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // With everything selected, insert replaces the old query: "ngu" is followed by "nguy",
        // not by "ngunguy".
        field->selectAll();
        field->insert(kQueries[turn++ % 2]);
        // Called inside the timed span, so that the layout of the filtered rows counts toward the
        // keystroke.
        f.tab->list()->relayout();
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
}

// Folds the query once per pass but each name anew. The tests stop at the first hit: "Nguyễn Lan"
// in lower case already contains "ngu" and is never folded, while "Trần Lan" goes through all
// three.
void BM_BareFoldAndMatch(benchmark::State &state)
{
    Fixture &f = fixture();
    int turn = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const QString q = kQueries[turn++ % 2];
        const QString folded = fold(q).text.trimmed();
        int found = 0;
        for (qsizetype i = 0; i < f.names.size(); ++i)
            if (f.names[i].toLower().contains(q) || f.usernames[i].toLower().contains(q)
                || fold(f.names[i]).text.contains(folded))
                ++found;
        benchmark::DoNotOptimize(found);
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
}

// SetIterationTime supplies the times, in seconds, hence UseManualTime. turn restarts at 0 in each
// repetition, and since 40 is even a repetition ends on "nguy" and the next starts on "ngu", so
// the text changes on every iteration.
BENCHMARK(BM_CallsTabKeystroke)->UseManualTime()->Iterations(40)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareFoldAndMatch)->UseManualTime()->Iterations(40)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    // Qt picks its platform plugin while QApplication is constructed, so this has to be set
    // before.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    auto owned = std::make_unique<Fixture>();
    made = owned.get();
    Fixture &f = *owned;
    static const char *const kFamily[] = {"Nguyễn", "Trần", "Lê", "Phạm", "Hoàng", "Vũ", "Đặng", "Bùi"};
    static const char *const kGiven[] = {"Lan", "Minh", "Hùng", "Thảo", "Đức", "Hà", "Quân", "Vy", "Sơn", "Yến"};
    for (int i = 0; i < kCalls; ++i) {
        // The 3,000 calls share 400 peers with ids 100 to 499. Call 0 has id 100, which gives
        // kFamily[4] and kGiven[0], "Hoàng Lan" with username "u100"; call 400 gets the same peer
        // again.
        const qint64 id = 100 + i % 400;
        const QString name = QString::fromUtf8(kFamily[id % 8]) + QLatin1Char(' ') + QString::fromUtf8(kGiven[id % 10]);
        const QString username = QStringLiteral("u%1").arg(id);
        f.names.append(name);
        f.usernames.append(username);
        // Each call is 60 seconds older than the one before, so c0 is the newest.
        f.calls.addCall(kOwn, test::StandInCalls::entry(
                                  QStringLiteral("c%1").arg(i), {{"id", id}, {"name", name}, {"username", username}},
                                  i % 3 == 0, i % 2 ? "answered" : "missed", 1'700'000'000.0 - 60 * i, 65));
    }
    Account me;
    me.id = kOwn;
    me.features.calls = true;
    f.parts.state->setUser(me);
    f.tab = std::make_unique<CallsTab>(*f.parts.state, f.host, std::nullopt);
    f.tab->resize(420, 800);
    f.tab->show();
    while (!f.tab->loaded())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The tab loads its calls in pages, so pages are fetched one after another until all 3,000 are
    // held; otherwise the keystroke would filter fewer names than the bare loop.
    while (f.tab->calls().size() < kCalls) {
        auto more = f.tab->_loadMore();
        QCoro::waitFor(std::move(more));
    }
    f.tab->list()->relayout();
    std::printf("loaded %lld calls\n", qint64(f.tab->calls().size()));
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    // The keys repeat the benchmark function names, so a renamed benchmark must be renamed here
    // too. The values are nanoseconds, which the division by 1e6 below turns into milliseconds.
    const double keystroke = recorder.perIteration["BM_CallsTabKeystroke"];
    const double bare = recorder.perIteration["BM_BareFoldAndMatch"];
    std::printf("one keystroke: calls tab %.2f ms, bare fold and match %.2f ms\n", keystroke / 1e6, bare / 1e6);
    doz::bench::ratioGoal("calls_tab_keystroke_vs_bare", keystroke, bare, 3);
    std::fflush(stdout);
    // The tab goes before the state and host it refers to, and the whole fixture before the
    // application, which widgets may not outlive.
    f.tab.reset();
    owned.reset();
    return 0;
}
