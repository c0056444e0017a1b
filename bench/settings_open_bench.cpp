// Building, laying out and painting the settings screen against a bare tree of 39 rows of a label
// and a checkbox, both at the same size in the same run. Goal: the screen costs at most twice the
// bare tree.
#include "median_recorder.h"

#include "models/account.h"
#include "screens/settings/settings_screen.h"
#include "state/state.h"
#include "support/stand_in.h"
#include "support/state_harness.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QScrollArea>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

using namespace doz;

namespace {

constexpr int kRows = 39;
const QSize kSize(560, 760);

struct Fixture {
    test::StandIn server;
    test::StateParts parts{server.origin()};
};

// Made after the application and gone before it: the state's work ends while Qt still runs.
std::unique_ptr<Fixture> made;

Fixture &fixture()
{
    return *made;
}

void BM_SettingsOpen(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        auto screen = std::make_unique<SettingsScreen>(*f.parts.state, true);
        screen->resize(kSize);
        screen->show();
        benchmark::DoNotOptimize(screen->grab().cacheKey());
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
}

void BM_BareRowsOpen(benchmark::State &state)
{
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        auto scroll = std::make_unique<QScrollArea>();
        scroll->setWidgetResizable(true);
        auto *body = new QWidget;
        auto *column = new QVBoxLayout(body);
        for (int i = 0; i < kRows; ++i) {
            auto *row = new QWidget(body);
            auto *line = new QHBoxLayout(row);
            line->addWidget(new QLabel(QStringLiteral("Hàng %1").arg(i), row), 1);
            line->addWidget(new QCheckBox(row));
            column->addWidget(row);
        }
        scroll->setWidget(body);
        scroll->resize(kSize);
        scroll->show();
        benchmark::DoNotOptimize(scroll->grab().cacheKey());
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
}

BENCHMARK(BM_SettingsOpen)->UseManualTime()->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareRowsOpen)->UseManualTime()->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    made = std::make_unique<Fixture>();
    Fixture &f = fixture();
    Account me;
    me.id = 1;
    me.username = QStringLiteral("an");
    me.name = QStringLiteral("An");
    // Every gated row shows.
    me.features.peopleChat = me.features.tts = me.features.stt = me.features.voiceChat = true;
    f.parts.state->setUser(me);
    {
        // Fonts, styles and the first layout load once, outside the measures.
        SettingsScreen warm(*f.parts.state, true);
        warm.resize(kSize);
        warm.grab();
    }
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    const double screen = recorder.perIteration["BM_SettingsOpen"];
    const double bare = recorder.perIteration["BM_BareRowsOpen"];
    std::printf("build, lay out and paint: settings %.2f ms, bare rows %.2f ms\n", screen / 1e6, bare / 1e6);
    doz::bench::ratioGoal("settings_open_vs_bare", screen, bare, 2);
    std::fflush(stdout);
    made.reset();
    return 0;
}
