// A live "plan" frame of a 1,000-item plan through the state's plan event (parse, revision check,
// the pin-bar rules on the held and the new plan, the swap and the change signal), beside the wire
// parser alone on the same plan in the same run: holding a plan should cost little over reading it.

#include "api/api.h"
#include "median_recorder.h"
#include "models/plan.h"
#include "state/live_events.h"
#include "state/plans_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "support/stand_in_plans.h"
#include "support/test_keyring.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <array>

namespace {

using namespace doz;
using P = test::StandInPlans;

constexpr int kItems = 1000;
constexpr qint64 kChat = 200;

QJsonObject bigPlan(const QString &planId)
{
    const char *statuses[] = {"pending", "doing", "review", "deployed", "done", "cancelled"};
    QJsonArray items;
    for (int i = 0; i < kItems; ++i) {
        QJsonObject times{{"created_at", 1.7e9 + i}, {"started_at", 1.7e9 + i + 5}};
        if (i % 6 >= 4)
            times.insert("ended_at", 1.7e9 + i + 60);
        if (i % 6 == 1)
            times.insert("job", P::job(QStringLiteral("j%1").arg(i), "running", {{"started_at", 1.7e9 + i}}));
        items.append(P::item(i + 1, i % 10, QStringLiteral("Việc số %1 của kế hoạch").arg(i), statuses[i % 6], times));
    }
    QList<std::pair<qint64, QString>> groups;
    for (int g = 0; g < 10; ++g)
        groups.append({g, QStringLiteral("Nhóm %1").arg(g)});
    return P::plan(planId, 1, groups, items);
}

// Two frames of different plans, read from text as the live socket reads them; frames by turns
// make every event replace the held plan.
const std::array<QJsonObject, 2> &frames()
{
    static const std::array<QJsonObject, 2> made = [] {
        std::array<QJsonObject, 2> out;
        const QString ids[] = {QStringLiteral("benchaaa"), QStringLiteral("benchbbb")};
        for (int i = 0; i < 2; ++i) {
            const QJsonObject frame{{"type", "plan"}, {"bot_id", kChat}, {"plan", bigPlan(ids[i])}};
            out[size_t(i)] = QJsonDocument::fromJson(QJsonDocument(frame).toJson(QJsonDocument::Compact)).object();
        }
        return out;
    }();
    return made;
}

void BM_Parse(benchmark::State &state)
{
    int i = 0;
    for (auto _ : state) {
        std::optional<ChatPlan> plan = ChatPlan::tryParse(frames()[size_t(++i % 2)].value(QLatin1String("plan")));
        benchmark::DoNotOptimize(plan);
    }
    if (const auto plan = ChatPlan::tryParse(frames()[0].value(QLatin1String("plan")));
        !plan || plan->items.size() != kItems)
        state.SkipWithError("the plan did not parse");
}
BENCHMARK(BM_Parse)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PlanEvent(benchmark::State &state)
{
    test::TestKeyring keyring;
    Api api{QUrl(QStringLiteral("http://127.0.0.1:9"))};
    AppState app{&api, &keyring, nullptr};
    Account me;
    me.id = 42;
    me.username = QStringLiteral("bench");
    app.setUser(me);
    app.session().booting = false;
    int i = 0;
    for (auto _ : state) {
        app.live()._onPlanEvent(frames()[size_t(++i % 2)]);
        benchmark::DoNotOptimize(app.plans().plan(kChat));
    }
    const auto held = app.plans().plan(kChat);
    if (!held || held->items.size() != kItems)
        state.SkipWithError("the plan was not held");
}
BENCHMARK(BM_PlanEvent)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication qt(argc, argv);
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    const double parse = recorder.perIteration["BM_Parse"];
    const double event = recorder.perIteration["BM_PlanEvent"];
    doz::bench::ratioGoal("plan_event_vs_parse", event, parse, 1.3);
    return parse > 0 && event > 0 ? 0 : 1;
}
