// The plan board of a bot at full work: 500 doing items, each with a running job, in a 420 × 800
// side panel. Each tick is one "typing" frame listing the 500 jobs with a new step each: read from
// text, through the state's event, the board's rebuild and a paint; beside it, a bare QWidget that
// reads the same frame from text and paints the same visible rows (title and new step at the same
// heights). Goal: the board costs at most four times the bare side. A second goal counts the rows the board builds on
// opening a plan of 500 open and 200 done items: no more than the rows on screen and in the list's cache area.

#include "api/api.h"
#include "median_recorder.h"
#include "plans/ui/plan_panel.h"
#include "state/live_events.h"
#include "state/plans_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "support/stand_in_plans.h"
#include "support/test_keyring.h"
#include "widgets/visible_list.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QUrl>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <memory>

namespace {

using namespace doz;
using P = test::StandInPlans;

constexpr int kDoing = 500;
constexpr qint64 kChat = 200;
const QSize kSize(420, 800);
constexpr double kNow = 1.75e9;

QJsonObject boardPlan(int done)
{
    QJsonArray items;
    for (int i = 0; i < kDoing; ++i)
        items.append(
            P::item(i + 1, 1 + i % 5, QStringLiteral("Việc đang làm số %1").arg(i + 1), "doing",
                    {{"started_at", kNow - 600 - i},
                     {"job", P::job(QStringLiteral("j%1").arg(i + 1), "running", {{"started_at", kNow - 600}})}}));
    for (int i = 0; i < done; ++i)
        items.append(P::item(kDoing + i + 1, 1 + i % 5, QStringLiteral("Việc đã xong số %1").arg(i + 1), "done",
                             {{"ended_at", kNow - 2 * 86'400 - i * 60}}));
    QList<std::pair<qint64, QString>> groups;
    for (int g = 1; g <= 5; ++g)
        groups.append({g, QStringLiteral("Luồng %1").arg(g)});
    return P::plan("benchpln", 1, groups, items);
}

// Two typing frames by turns, as text: every tick gives each job a new step.
const std::array<QByteArray, 2> &typingFrames()
{
    static const std::array<QByteArray, 2> made = [] {
        std::array<QByteArray, 2> out;
        for (int k = 0; k < 2; ++k) {
            QJsonArray jobs;
            for (int i = 0; i < kDoing; ++i)
                jobs.append(QJsonObject{{"id", QStringLiteral("j%1").arg(i + 1)},
                                        {"title", QStringLiteral("Việc đang làm số %1").arg(i + 1)},
                                        {"status", QStringLiteral("bước %1 của việc %2").arg(k + 1).arg(i + 1)},
                                        {"started_at", kNow - 600},
                                        {"kind", "claude"}});
            const QJsonObject frame{{"type", "typing"},      {"bot_id", kChat},          {"action", "typing"},
                                    {"from_name", "Trợ lý"}, {"started_at", kNow - 600}, {"jobs", jobs}};
            out[size_t(k)] = QJsonDocument(frame).toJson(QJsonDocument::Compact);
        }
        return out;
    }();
    return made;
}

struct Board {
    test::TestKeyring keyring;
    Api api{QUrl(QStringLiteral("http://127.0.0.1:9"))};
    AppState app{&api, &keyring, nullptr};
    Board()
    {
        Account me;
        me.id = 42;
        me.username = QStringLiteral("bench");
        app.setUser(me);
        app.session().booting = false;
        app._clock = [] { return QDateTime::fromSecsSinceEpoch(qint64(kNow)); };
    }
    void hold(int done)
    {
        app.live()._onPlanEvent(QJsonObject{{"type", "plan"}, {"bot_id", kChat}, {"plan", boardPlan(done)}});
    }
    std::unique_ptr<PlanPanel> open()
    {
        PlanPanelInputs in;
        in.appState = &app;
        in.chatId = kChat;
        in.form = PanelForm::side;
        auto panel = std::make_unique<PlanPanel>(std::move(in));
        panel->resize(kSize);
        panel->show();
        return panel;
    }
};

Board &board()
{
    static Board b;
    return b;
}

// The bare side: the same rows as plain text at the same places.
class BareRows : public QWidget {
public:
    struct Row {
        QRect rect;
        QString title, step;
        int job = -1; // the row's job in the frame's list
    };
    QList<Row> rows;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor(0x16, 0x1b, 0x22));
        p.setPen(QColor(0xe6, 0xed, 0xf3));
        for (const Row &row : rows) {
            p.drawText(row.rect.adjusted(48, 8, -12, 0), Qt::AlignLeft | Qt::AlignTop, row.title);
            p.drawText(row.rect.adjusted(48, 0, -12, -8), Qt::AlignLeft | Qt::AlignBottom, row.step);
        }
    }
};

void BM_BoardTick(benchmark::State &state)
{
    Board &b = board();
    b.hold(0);
    auto panel = b.open();
    QImage canvas(kSize, QImage::Format_ARGB32_Premultiplied);
    int k = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const QJsonObject frame = QJsonDocument::fromJson(typingFrames()[size_t(++k % 2)]).object();
        b.app.live().onEvent(frame, QString());
        panel->render(&canvas);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    if (panel->rebuilds() < int(state.iterations()))
        state.SkipWithError("the board did not follow the frames");
}

void BM_BareTick(benchmark::State &state)
{
    Board &b = board();
    b.hold(0);
    auto panel = b.open();
    QImage canvas(kSize, QImage::Format_ARGB32_Premultiplied);
    panel->render(&canvas);
    BareRows bare;
    bare.resize(kSize);
    for (VisibleRow *row : panel->planView()->activeRows()) {
        const QString key = row->key();
        const int job = key.startsWith(QLatin1String("plan-item-")) ? key.mid(10).toInt() - 1 : -1;
        bare.rows.append({panel->planView()->rowRect(row), row->accessibleLabel(), QString(), job});
    }
    int k = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const QJsonArray jobs =
            QJsonDocument::fromJson(typingFrames()[size_t(++k % 2)]).object().value(QLatin1String("jobs")).toArray();
        for (BareRows::Row &row : bare.rows)
            if (row.job >= 0)
                row.step = jobs.at(row.job).toObject().value(QLatin1String("status")).toString();
        bare.render(&canvas);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
}

BENCHMARK(BM_BoardTick)->UseManualTime()->Iterations(60)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareTick)->UseManualTime()->Iterations(60)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    {
        // Fonts and styles load once, outside the measures.
        board().hold(0);
        auto warm = board().open();
        QImage canvas(kSize, QImage::Format_ARGB32_Premultiplied);
        warm->render(&canvas);
    }
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    const double tick = recorder.perIteration["BM_BoardTick"];
    const double bare = recorder.perIteration["BM_BareTick"];
    std::printf("one tick: board %.3f ms, bare rows %.3f ms\n", tick / 1e6, bare / 1e6);
    const bool fast = doz::bench::ratioGoal("plan_board_tick_vs_bare", tick, bare, 4);

    // Opening 500 open and 200 done items, the done list unfolded.
    Board &b = board();
    b.hold(200);
    b.app.plans().setPlanCollapsed(kChat, QStringLiteral("done"), false);
    auto panel = b.open();
    QImage canvas(kSize, QImage::Format_ARGB32_Premultiplied);
    panel->render(&canvas);
    const int built = panel->rowsBuilt();
    const int limit = int(panel->planView()->liveRows().size());
    std::printf("rows listed %d, built %d\n", int(panel->rowKeys().size()), built);
    const bool lazy = built <= limit;
    std::printf("goal: plan_panel_rows_built %d rows limit %d %s\n", built, limit, lazy ? "pass" : "miss");
    return fast && lazy ? 0 : 1;
}
