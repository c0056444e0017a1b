// The message list frame (the plain row painter) with a 10,000-message window (rows 40 to 400 px high) in a
// 420 x 800 list painted offscreen, against a bare widget that paints the same visible rows as
// plain text at the same heights:
// - 300 wheel steps of 40 px through it, each painted;
// - a jump 3,000 rows up from the newest end: the frames until the row is built;
// - the most built items the list held while scrolling.

#include "appearance/app_theme_data.h"
#include "appearance/paced.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_painter.h"
#include "models/chat_message.h"
#include "widgets/display_settings.h"
#include "widgets/frame_clock.h"
#include "widgets/jump_list.h"

#include "median_recorder.h"
#include "plain_rows.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace doz;

constexpr int kMessages = 10'000;
constexpr int kWidth = 420;
constexpr int kHeight = 800;
constexpr int kWheelSteps = 300;
constexpr int kWheelPx = 40;
constexpr int kJumpRows = 3000;
constexpr int kMinRow = 40;
constexpr qint64 kChat = 5;
constexpr int kAboveEnd = 40;

int rowHeight(qint64 id)
{
    return kMinRow + int((id * 7919) % 361); // 40..400
}

QString textOf(qint64 id)
{
    return QStringLiteral("Tin nhắn số %1 về kế hoạch tuần sau").arg(id);
}

// The plain painter at the benchmark's heights.
class SizedRows : public MessageRowPainter {
public:
    int heightOf(const MessageRow &row, int) const override { return rowHeight(row.rowId()); }
};

QList<ChatMessage> window()
{
    QList<ChatMessage> messages;
    for (qint64 id = 1; id <= kMessages; ++id) {
        ChatMessage message;
        message.id = id;
        message.botId = kChat;
        message.fromBot = id % 2 == 1;
        message.text = textOf(id);
        message.date = QDateTime::fromMSecsSinceEpoch(1'773'000'000'000 + id * 60'000, Qt::UTC);
        messages.append(message);
    }
    return messages;
}

// Frames from the jump's start until the row is built.
int jumpFrames(ChatMessageList &list)
{
    setReducedMotion(true);
    list.view()->jumpTo(kAboveEnd);
    const qint64 target = kMessages - kJumpRows;
    bool done = false;
    auto run = [](ChatMessageList *l, qint64 id, bool &d) -> QCoro::Task<> {
        co_await l->_jumpTo(id);
        d = true;
    };
    const quint64 start = FrameClock::instance().frames();
    std::optional<quint64> reached;
    auto task = run(&list, target, done);
    for (int turn = 0; turn < 10'000 && !done; ++turn) {
        QCoreApplication::processEvents();
        if (!reached && list.jump().contextOf(target))
            reached = FrameClock::instance().frames();
    }
    if (!reached && list.jump().contextOf(target))
        reached = FrameClock::instance().frames();
    setReducedMotion(false);
    // The first frame is the jump's own wait before it reveals.
    return reached ? int(*reached - start) - 1 : 1000;
}

// The bare side: the same rows as plain text at the same heights.
doz::bench::PlainSide *plainSide()
{
    std::vector<int> heights;
    QStringList texts;
    for (int i = 0; i < kMessages; ++i) {
        heights.push_back(rowHeight(kMessages - i));
        texts.append(textOf(kMessages - i));
    }
    return new doz::bench::PlainSide(heights, texts, QSize(kWidth, kHeight), kAboveEnd, kWheelPx);
}

doz::bench::ListSide *rows = nullptr;
doz::bench::PlainSide *plain = nullptr;
doz::bench::StepSamples scrollRows, scrollPlain;

void BM_ScrollMessages(benchmark::State &run)
{
    doz::bench::scrollSteps(run, rows, scrollRows, kWheelSteps);
}
void BM_ScrollPlain(benchmark::State &run)
{
    doz::bench::scrollSteps(run, plain, scrollPlain, kWheelSteps);
}
BENCHMARK(BM_ScrollMessages)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_ScrollPlain)->Unit(benchmark::kMillisecond)->Iterations(4);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The window's own style, whose thin scroll bar the list shows.
    QApplication::setStyle(new DozStyle);
    benchmark::Initialize(&argc, argv);
    rows = new doz::bench::ListSide(kChat, window(), QSize(kWidth, kHeight), kAboveEnd, kWheelPx,
                                    [](AppState &, ChatMessageList &) { return std::make_shared<SizedRows>(); });
    plain = plainSide();
    benchmark::RunSpecifiedBenchmarks();

    std::printf("msglist_scroll p99 %.3f ms (bare %.3f ms)\n", scrollRows.p99(), scrollPlain.p99());
    const bool scroll = doz::bench::ratioGoal("msglist_frame_scroll_vs_plain", scrollRows.median(),
                                              scrollPlain.median(), 3);
    const int frames = jumpFrames(*rows->list);
    const bool jump = frames >= 0 && frames <= 6;
    std::printf("goal: msglist_jump_frames %d frames limit 6 %s\n", frames, jump ? "pass" : "miss");
    // visible rows at the smallest height (one more for a partly shown row), the cache area above
    // and below, and two spare
    const int visible = int(std::ceil(double(kHeight) / kMinRow)) + 1;
    const int cache = 2 * int(std::ceil(double(JumpListView::kCacheExtent) / kMinRow));
    const int limit = visible + cache + 2;
    const bool live = rows->mostLive > 0 && rows->mostLive <= limit;
    std::printf("goal: msglist_live_rows %d rows limit %d %s\n", rows->mostLive, limit, live ? "pass" : "miss");

    delete rows;
    delete plain;
    resetPacedClockForTests();
    benchmark::Shutdown();
    return scroll && jump && live ? 0 : 1;
}
