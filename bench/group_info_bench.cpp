// Opening and painting the info screen of a 2,000-member group against a bare QListView showing
// the same names, both at the same size in the same run. Goal: the screen costs at most twice the
// bare list.
#include "median_recorder.h"

#include "groups/ui/group_info.h"
#include "models/account.h"
#include "state/groups_state.h"
#include "state/origins_state.h"
#include "state/state.h"
#include "support/stand_in.h"
#include "support/stand_in_groups.h"
#include "support/state_harness.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QPixmap>
#include <QStringListModel>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

using namespace doz;

namespace {

// The owner counts among these: main adds one owner and 1,999 others.
constexpr int kMembers = 2000;
constexpr qint64 kOwn = 1;
const QSize kSize(480, 800);

// Members are built in this order and destroyed in reverse; groups and parts both take the server,
// so it has to stand first. chat and names stay empty until main fills them, before the benchmarks
// run.
struct Fixture {
    test::StandIn server;
    test::StandInGroups groups{server, kOwn};
    test::StateParts parts{server.origin()};
    qint64 chat = 0;
    QStringList names;
};

// Built on the first call, which main makes once the QApplication exists; both benchmarks then
// share the one instance.
Fixture &fixture()
{
    static Fixture f;
    return f;
}

// Timed by hand: grab() renders the widget into a pixmap at once, without waiting for a paint
// event, and the screen is destroyed after the time is set, outside the measure.
void BM_GroupInfoOpen(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        auto screen = std::make_unique<GroupInfoScreen>(*f.parts.state, f.chat, true);
        screen->resize(kSize);
        screen->show();
        benchmark::DoNotOptimize(screen->grab().cacheKey());
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
}

void BM_BareListOpen(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        auto view = std::make_unique<QListView>();
        // The view owns the model as its child, so both are freed together after the time is
        // taken.
        auto *model = new QStringListModel(f.names, view.get());
        view->setModel(model);
        view->setUniformItemSizes(true);
        view->resize(kSize);
        view->show();
        benchmark::DoNotOptimize(view->grab().cacheKey());
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
}

BENCHMARK(BM_GroupInfoOpen)->UseManualTime()->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareListOpen)->UseManualTime()->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    // Qt picks its platform plugin while the QApplication is constructed, so this has to come
    // first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Fixture &f = fixture();
    Account me;
    me.id = kOwn;
    me.username = QStringLiteral("an");
    me.name = QStringLiteral("An");
    f.parts.state->setUser(me);
    f.parts.state->origins().setSocketUp(true);
    f.groups.addAccount({{"id", kOwn}, {"username", "an"}, {"name", "An"}});
    QList<std::pair<qint64, QString>> members = {{kOwn, "owner"}};
    // Ids run from 10,000 to 11,998, clear of the owner's id 1.
    for (int i = 0; i < kMembers - 1; ++i) {
        const qint64 id = 10'000 + i;
        const QString name = QStringLiteral("Thành viên %1").arg(i);
        f.groups.addAccount({{"id", id}, {"username", QStringLiteral("tv%1").arg(i)}, {"name", name}});
        members.append({id, QStringLiteral("member")});
    }
    // The number in each name is won back from the id, so 10,005 gives "Thành viên 5", the name
    // its account was added with.
    for (const auto &m : members)
        f.names.append(m.first == kOwn ? QStringLiteral("An") : QStringLiteral("Thành viên %1").arg(m.first - 10'000));
    f.chat = f.groups.add({.id = 42, .title = QStringLiteral("Nhóm lớn"), .members = members});
    // Blocks until the group has been read, so that no benchmark starts while this read is still
    // under way.
    auto reading = f.parts.state->groups().refreshGroup(f.chat);
    QCoro::waitFor(std::move(reading));
    {
        // Fonts, styles and the list's first layout load once, outside the measures.
        GroupInfoScreen warm(*f.parts.state, f.chat, true);
        warm.resize(kSize);
        warm.grab();
    }
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    const double screen = recorder.perIteration["BM_GroupInfoOpen"];
    const double bare = recorder.perIteration["BM_BareListOpen"];
    std::printf("open and paint: info screen %.2f ms, bare list %.2f ms\n", screen / 1e6, bare / 1e6);
    // The verdict goes unused here, so a missed goal still exits with 0.
    doz::bench::ratioGoal("group_info_open_vs_bare", screen, bare, 2);
    return 0;
}
