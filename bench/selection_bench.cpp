// Selecting messages: Ctrl+A and a Shift range over a conversation holding 5,000 messages (an album
// of 3 every 10 messages), each against one loop collecting the same ids; and edge scrolling of a
// drag over 2,000 rows against setting the same offsets without the drag layer.
#include "median_recorder.h"

#include "conversation/ui/chat_screen.h"
#include "messages/ui/message_list.h"
#include "engine/clock.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/message_selection.h"
#include "selection/ui/drag_select.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "state/state_fixture.h"
#include "support/state_harness.h"
#include "widgets/frame_clock.h"
#include "widgets/jump_list.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

using namespace doz;

namespace {

constexpr qint64 kBot = 11;
// The held messages have ids 1 to 5,000, oldest first, so the last in the window is the newest.
constexpr int kHeld = 5'000;
constexpr int kDragRows = 2'000;

// One conversation serves the three selection runs, so the cost of building it stays out of their
// timings. The selection lives on from run to run, which is why the timed loops set it themselves
// before each step.
struct Conversation {
    Conversation()
    {
        parts.state->setUser(test::account(1));
        ChatSummary row;
        row.chat.id = kBot;
        row.chat.username = QStringLiteral("alpha");
        row.chat.storedName = QStringLiteral("Alpha");
        parts.state->chatsState().setChats({row});
        QList<ChatMessage> window;
        for (int i = 1; i <= kHeld; ++i) {
            ChatMessage m;
            m.id = i;
            m.botId = kBot;
            m.fromBot = true;
            m.text = QStringLiteral("tin %1").arg(i);
            // Ids ending in 0, 1 and 2 share an album: 10, 11 and 12 all get "a1". The ends fall
            // short, as "a0" holds only 1 and 2, and "a500" only 5,000.
            if (i % 10 < 3)
                m.album = QStringLiteral("a%1").arg(i / 10);
            window.append(m);
        }
        // The window is put in place before the screen is made, so the screen starts with all the
        // messages.
        parts.state->chatsState().putWindow(kBot, window, true);
        screen = std::make_unique<ChatScreen>(*parts.state, kBot, false);
        screen->resize(700, 640);
        screen->show();
        // Frames are pumped by hand because main never enters an event loop.
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
    }
    // Declared before the screen, so it is destroyed after it: the screen is built on a reference
    // to this state.
    test::StateParts parts;
    std::unique_ptr<ChatScreen> screen;
};

// Made on first use and dropped before the application goes.
std::unique_ptr<Conversation> &held()
{
    static std::unique_ptr<Conversation> c;
    return c;
}

Conversation &conversation()
{
    if (!held())
        held() = std::make_unique<Conversation>();
    return *held();
}

// The selecting steps time themselves: pausing the benchmark's timer around the reset of the
// selection costs more than the step being measured.
using StepClock = std::chrono::steady_clock;

// In seconds, the unit SetIterationTime takes.
double secondsSince(StepClock::time_point start)
{
    return std::chrono::duration<double>(StepClock::now() - start).count();
}

void BM_SelectAll(benchmark::State &state)
{
    ChatScreen &screen = *conversation().screen;
    for (auto _ : state) {
        // Back to one selected message before the clock starts, so each round selects everything
        // from the same beginning.
        screen.selection().enter({1});
        const auto start = StepClock::now();
        screen._selectAll();
        state.SetIterationTime(secondsSince(start));
    }
}
// UseManualTime makes the benchmark count the times given to SetIterationTime, leaving the reset
// out of the result.
BENCHMARK(BM_SelectAll)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true)->UseManualTime();

void BM_ShiftRange(benchmark::State &state)
{
    ChatScreen &screen = *conversation().screen;
    const QList<MessageRow> &rows = screen.messageList()->rows();
    const MessageRow &newest = rows.last();
    // A range of the 70 newest rows (about 90 messages): under the cap, so no notice is made.
    const int anchor = int(rows.size()) - 70;
    for (auto _ : state) {
        screen.selection().enter({1});
        // Set again on each round, after enter, so that every tap spans the same rows whatever the
        // round before left behind.
        screen.selection().anchor = anchor;
        const auto start = StepClock::now();
        screen._tapRow(newest.messages.first().id, newest.segment, {newest.messages.first().id}, true);
        state.SetIterationTime(secondsSince(start));
    }
}
BENCHMARK(BM_ShiftRange)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true)->UseManualTime();

// One loop over the held messages, newest first, collecting ids until there are 100.
void BM_RawCollect(benchmark::State &state)
{
    // Fetched once, outside the timed part: the loop alone is the baseline.
    const QList<ChatMessage> window = conversation().parts.state->chatsState().window(kBot);
    for (auto _ : state) {
        const auto start = StepClock::now();
        // Built inside the timed part, so its allocations count; it is freed after the time has
        // been taken.
        QSet<qint64> ids;
        for (auto it = window.crbegin(); it != window.crend() && ids.size() < MessageSelection::kCap; ++it)
            ids.insert(it->id);
        benchmark::DoNotOptimize(ids);
        state.SetIterationTime(secondsSince(start));
    }
}
BENCHMARK(BM_RawCollect)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true)->UseManualTime();

// A list of fixed 40 px rows.
class Rows : public JumpListSource {
public:
    int itemCount() const override { return kDragRows; }
    // The key is the index in decimal, so indexOfKey can simply parse it back: 17 gives "17",
    // which gives 17.
    QString keyAt(int index) const override { return QString::number(index); }
    std::optional<int> indexOfKey(const QString &key) const override { return key.toInt(); }
    int heightAt(int, int) override { return 40; }
    void paintAt(int index, QPainter &painter, const QRect &rect) override
    {
        painter.drawText(rect, QString::number(index));
    }
};

// Both scrolling runs build this same list, so they move over equal rows in a view of equal size.
// It hands its own address to the drag as the row locator, so it must stay where it was made.
struct DragList : RowLocator {
    DragList()
    {
        list = std::make_unique<JumpListView>(&rows);
        list->resize(400, 600);
        list->show();
        list->itemsChanged();
        DragSelect::Inputs inputs;
        inputs.rows = this;
        inputs.list = list.get();
        drag = new DragSelect(std::move(inputs), list->viewport());
        QObject::connect(drag, &DragSelect::rangeChosen, drag, [this](int, int row) { last = row; });
        // A drag that reached the top zone: full speed toward older rows.
        send(QEvent::MouseButtonPress, QPointF(200, 500), Qt::LeftButton);
        send(QEvent::MouseMove, QPointF(200, 400), Qt::LeftButton);
        // No release follows, so the drag is still under way when the ticks begin.
        send(QEvent::MouseMove, QPointF(200, 0), Qt::LeftButton);
    }
    std::optional<int> rowAt(QPointF global) const override
    {
        const QPointF local = list->viewport()->mapFromGlobal(global);
        // Rows count up from the bottom, where row 0 sits at offset 0. In a viewport 600 px high
        // at offset 0, y = 500 gives 100 / 40, row 2, and y = 0 gives row 15; scrolling by 400 px
        // adds 10 to both.
        return int((list->viewport()->height() - local.y() + list->pixels()) / 40);
    }
    void send(QEvent::Type type, QPointF at, Qt::MouseButtons buttons)
    {
        QWidget *viewport = list->viewport();
        QMouseEvent event(type, at, viewport->mapToGlobal(at),
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
        // Delivered at once, without the event queue, so the handlers have run by the time this
        // returns and the event can live on the stack.
        QApplication::sendEvent(viewport, &event);
    }
    // Declared before the list, which keeps a pointer to it, so the list goes first.
    Rows rows;
    std::unique_ptr<JumpListView> list;
    DragSelect *drag = nullptr;
    int last = 0;
};

void BM_DragTicks(benchmark::State &state)
{
    // The manual clock is in place before the drag is made and outlives it, so the drag never runs
    // on real time here.
    ManualClock clock;
    ScopedClock scoped(clock);
    DragList drag;
    for (auto _ : state) {
        // Wraps around at the oldest end; otherwise the later ticks would have nothing left to
        // scroll and would look too cheap.
        if (drag.list->pixels() >= drag.list->maxExtent())
            drag.list->jumpTo(0);
        // One frame passes before each tick, however fast the loop really runs.
        clock.setNow(clock.nowMs() + DragSelect::kFrameMs);
        drag.drag->_tick();
    }
}
BENCHMARK(BM_DragTicks)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareOffsets(benchmark::State &state)
{
    DragList drag;
    // Speed is per second and the frame in milliseconds, hence the 1000: a speed of 500 with a 20
    // ms frame would make 10 px a step.
    const double step = DragSelect::kMaxSpeed * DragSelect::kFrameMs / 1000.0;
    for (auto _ : state) {
        if (drag.list->pixels() >= drag.list->maxExtent())
            drag.list->jumpTo(0);
        // Capped so that the last step lands exactly on the end, where the check above wraps it
        // around.
        drag.list->jumpTo(std::min(drag.list->pixels() + step, drag.list->maxExtent()));
    }
}
BENCHMARK(BM_BareOffsets)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    // Must come before the application is made, which picks its platform plugin then; offscreen
    // needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    doz::bench::MedianRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    const double all = recorder.perIteration["BM_SelectAll"];
    const double range = recorder.perIteration["BM_ShiftRange"];
    const double raw = recorder.perIteration["BM_RawCollect"];
    // The recorded times are in nanoseconds, so 2,500 prints as 2.50 us.
    std::printf("Ctrl+A %.2f us, Shift range %.2f us, raw collect %.2f us over %d held messages\n", all / 1e3,
                range / 1e3, raw / 1e3, kHeld);
    // The slower of the two selections is held to the limit, so one goal covers both: 300 and 400
    // against a raw 100 make a ratio of 4.
    bench::ratioGoal("selection_range_vs_raw", std::max(all, range), raw, 5);
    bench::ratioGoal("drag_scroll_vs_bare", recorder.perIteration["BM_DragTicks"],
                     recorder.perIteration["BM_BareOffsets"], 1.5);
    std::fflush(stdout);
    // The conversation sits in a function's static, which would otherwise be destroyed after main
    // returns, when the application object its widgets need is already gone.
    held().reset();
    // The goals are only reported: the exit code is 0 whether they are met or missed.
    return 0;
}
