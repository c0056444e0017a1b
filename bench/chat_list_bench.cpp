// The chat list with 1,000 chats (100 unread, 20 pinned) in the home's bot section, a
// 360 × 800 section painted offscreen, against a bare widget that paints the same visible rows as
// plain text from a std::vector:
// - a live message moving one chat to the top: the summary replaced, the change signal, the
//   section's rebuild (ChatListSection::rebuild, as every change of the state runs it), the list's
//   relayout and the viewport's paint (the bare side: the same move in the vector and a paint);
// - 200 wheel steps of 48 px, each painted;
// - the most live row items the list held while scrolling.

#include "api/api.h"
#include "appearance/paced.h"
#include "home/ui/chat_list_section.h"
#include "home/ui/chat_tile.h"
#include "keyring/local_store.h"
#include "models/account.h"
#include "models/chat_summary.h"
#include "models/user_settings.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/home_state.h"
#include "state/prefs_state.h"
#include "state/state.h"
#include "widgets/frame_clock.h"
#include "widgets/controls/menu_guard.h"
#include "widgets/visible_list.h"

#include "median_recorder.h"

#include <QApplication>
#include <QObject>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace doz;

constexpr int kChats = 1000;
constexpr int kWidth = 360;
constexpr int kHeight = 800;
constexpr int kWheelSteps = 200;
constexpr qint64 kMe = 1;

// lastId decides both the text and the date, one minute per id, so a row with a higher id is also
// the more recent one. Both sides build their rows from this, so they show the same names and
// messages.
ChatSummary makeRow(int i, qint64 lastId)
{
    ChatSummary row;
    row.chat.id = 100 + i;
    row.chat.isPerson = i % 3 == 0;
    row.chat.username = QStringLiteral("chat%1").arg(i);
    row.chat.storedName = QStringLiteral("Trò chuyện %1").arg(i);
    ChatMessage last;
    last.id = lastId;
    last.botId = row.chat.id;
    last.fromBot = i % 4 != 0;
    last.text = QStringLiteral("Tin nhắn số %1 về kế hoạch tuần sau").arg(lastId);
    last.date = QDateTime::fromMSecsSinceEpoch(1'773'000'000'000 + lastId * 60'000, Qt::UTC);
    row.lastMessage = last;
    return row;
}

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Samples {
    std::vector<double> ms;
    double median() const { return at(50); }
    double p99() const { return at(99); }
    // Sorts a copy, so ms keeps the order of recording, and takes the element at size * percent /
    // 100. With 200 samples the median is sorted[100] and p99 is sorted[198]. The min keeps 100
    // percent inside the array, and no samples give 0.
    double at(int percent) const
    {
        if (ms.empty())
            return 0;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, sorted.size() * size_t(percent) / 100)];
    }
};

// The real side: the state and the home's bot section over its chats.
struct TileSide {
    MemoryStore store;
    Api api{QUrl(QStringLiteral("http://127.0.0.1:9"))};
    AppState state{&api, &store, nullptr};
    MenuGuard guard;
    // Declared after the state and the guard it works with, so it is destroyed before them. list
    // below is only borrowed from it and is never deleted here.
    std::unique_ptr<ChatListSection> section;
    VisibleListView *list = nullptr;
    // The id of the latest message. The rows start with ids 1 to 1,000, so each new message is
    // newer than all of them.
    qint64 next = kChats + 1;
    int mostLive = 0;

    TileSide()
    {
        Account me;
        me.id = kMe;
        state.setUser(me);
        QList<ChatSummary> rows;
        Prefs prefs;
        for (int i = 0; i < kChats; ++i) {
            rows << makeRow(i, i + 1);
            // Chats 7, 57, 107 and so on up to 957, which makes 20.
            if (i % 50 == 7)
                prefs.chats.insert(100 + i, ChatPref{double(i), {}});
            // Chats 3, 13, 23 and so on, which makes 100. The count is 4 for chat 3 and 2 for chat
            // 13.
            if (i % 10 == 3)
                state.chatsState()._sawReads(100 + i, ReadState{0, 0, i % 4 + 1});
        }
        state.chatsState().setChats(rows);
        state.preferences().setPrefs(prefs);
        state.home().setTab(HomeTab::bot);
        // Rows, preferences and tab are all in place before listeners are told and before the
        // section is built, so the section starts from the finished state.
        state.notifyListeners();
        SectionPageArgs args{state, HomeTab::bot};
        args.guard = &guard;
        section = std::make_unique<ChatListSection>(args);
        section->resize(kWidth, kHeight);
        section->show();
        if (!QTest::qWaitForWindowExposed(section.get()))
            std::fprintf(stderr, "the section never showed\n");
        // Frames are run by hand here, before the list is looked up, so that work waiting for a
        // frame is done in the setup and not in the first sample.
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
        list = section->listOf(std::nullopt);
        if (!list)
            std::fprintf(stderr, "the section shows no list\n");
        // The first paint belongs to the setup, so the first timed one finds a list that has been
        // painted before.
        list->viewport()->repaint();
    }
    void liveMessage()
    {
        // a chat from the lower part of the list gets a new message
        const int at = 500 + int(next % 400);
        // The index above was taken before this raises next: with next at 1001 the chat is 500 +
        // 201 = 701 and its message gets id 1002. The index moves on by one per call, so 200
        // iterations reach 200 different chats. Only the message of the built row is used.
        ChatMessage message = *makeRow(at, ++next).lastMessage;
        // The count is compared right after the change, which checks that the section rebuilt
        // within the call. A rebuild put off until later would fall outside the timed span and
        // make the result look too good.
        const int builds = section->builds();
        state.chatsState()._summarise(message, true);
        if (section->builds() == builds)
            std::fprintf(stderr, "the section did not rebuild\n");
        // repaint paints before it returns, while update would only queue the paint and leave it
        // out of the sample.
        list->viewport()->repaint();
    }
    // One wheel notch, 120 in Qt's units, sent straight to the viewport. Qt counts scrolling down
    // as negative, so direction 1 moves down the list. The live rows are counted after the paint,
    // when the list has settled at its new offset.
    void wheel(int direction)
    {
        QWheelEvent event(QPointF(100, 100), list->viewport()->mapToGlobal(QPointF(100, 100)), {},
                          QPoint(0, -120 * direction), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(list->viewport(), &event);
        list->viewport()->repaint();
        mostLive = std::max(mostLive, int(list->liveRows().size()));
    }
};

// The bare side: plain text rows from a vector, painted by a QWidget.
struct PlainRow {
    QString name;
    QString subtitle;
    QString date;
};

class PlainList : public QWidget {
public:
    std::vector<PlainRow> rows;
    int offset = 0;

protected:
    // Starts at the row that contains offset and stops at the first row whose top is below the
    // widget, so the cost depends on the visible rows and not on all 1,000. offset must not be
    // negative, which wheel ensures.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
        const int first = offset / ChatTile::kHeight;
        for (int i = first; i < int(rows.size()) && i * ChatTile::kHeight - offset < height(); ++i) {
            const int top = i * ChatTile::kHeight - offset;
            painter.drawText(QRect(68, top + 12, 220, 24), Qt::AlignLeft, rows[size_t(i)].name);
            painter.drawText(QRect(68, top + 38, 220, 22), Qt::AlignLeft, rows[size_t(i)].subtitle);
            painter.drawText(QRect(300, top + 16, 48, 16), Qt::AlignRight, rows[size_t(i)].date);
        }
    }
};

struct PlainSide {
    PlainList widget;
    qint64 next = kChats + 1;

    PlainSide()
    {
        for (int i = 0; i < kChats; ++i) {
            const ChatSummary row = makeRow(i, i + 1);
            // The date is a fixed text, so no formatting is timed on this side.
            widget.rows.push_back({row.chat.storedName, row.lastMessage->text, QStringLiteral("09:15")});
        }
        widget.resize(kWidth, kHeight);
        widget.show();
        if (!QTest::qWaitForWindowExposed(&widget))
            std::fprintf(stderr, "the bare list never showed\n");
        widget.repaint();
    }
    void liveMessage()
    {
        // The same formula as on the tile side, but here it is a position in the vector, which may
        // hold another chat after earlier moves.
        const int at = 500 + int(next % 400);
        ++next;
        auto moved = widget.rows.begin() + at;
        // Set before the rotation, because afterwards the iterator points at a different row.
        moved->subtitle = QStringLiteral("Tin nhắn số %1 về kế hoạch tuần sau").arg(next);
        // Moves the one row to the front and shifts those before it down by one: for position 701,
        // rows 0 to 700 become 1 to 701.
        std::rotate(widget.rows.begin(), moved, moved + 1);
        widget.repaint();
    }
    void wheel(int direction)
    {
        // The furthest offset at which the last row still touches the bottom edge. Clamping to it
        // keeps the painted range inside the vector.
        const int most = kChats * ChatTile::kHeight - kHeight;
        widget.offset = std::clamp(widget.offset + direction * VisibleListView::kWheelStep, 0, most);
        widget.repaint();
    }
};

// Benchmark functions receive only their State, so both sides and the samples are reached through
// globals. main sets the pointers before anything runs.
TileSide *tiles = nullptr;
PlainSide *plain = nullptr;
Samples liveTiles, livePlain, scrollTiles, scrollPlain;

// Works with either side that has a liveMessage method. Each call is timed separately because the
// goals use the median and p99, which the library's own time per iteration does not give.
template<typename Side>
void liveRun(benchmark::State &run, Side *side, Samples &samples)
{
    for (auto _ : run) {
        const auto start = Clock::now();
        side->liveMessage();
        samples.ms.push_back(msSince(start));
    }
}
void BM_LiveUpdateTiles(benchmark::State &run)
{
    liveRun(run, tiles, liveTiles);
}
void BM_LiveUpdatePlain(benchmark::State &run)
{
    liveRun(run, plain, livePlain);
}
BENCHMARK(BM_LiveUpdateTiles)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_LiveUpdatePlain)->Unit(benchmark::kMillisecond)->Iterations(200);

// One iteration is 200 wheel steps in one direction, and the next goes back. Each step is its own
// sample, so four iterations give 800.
template<typename Side>
void scrollRun(benchmark::State &run, Side *side, Samples &samples)
{
    int direction = 1;
    for (auto _ : run) {
        // down and back again
        for (int step = 0; step < kWheelSteps; ++step) {
            const auto start = Clock::now();
            side->wheel(direction);
            samples.ms.push_back(msSince(start));
        }
        direction = -direction;
    }
}
void BM_ScrollTiles(benchmark::State &run)
{
    scrollRun(run, tiles, scrollTiles);
}
void BM_ScrollPlain(benchmark::State &run)
{
    scrollRun(run, plain, scrollPlain);
}
// An even number of iterations brings the list back toward the top: down, up, down, up.
BENCHMARK(BM_ScrollTiles)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_ScrollPlain)->Unit(benchmark::kMillisecond)->Iterations(4);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Both sides hold widgets, so they can be made only once the application exists.
    tiles = new TileSide;
    plain = new PlainSide;
    benchmark::RunSpecifiedBenchmarks();

    std::printf("chatlist_live_update p99 %.3f ms (bare %.3f ms)\n", liveTiles.p99(), livePlain.p99());
    // The goal compares the medians, so a few slow outliers do not decide it; p99 is only printed.
    const bool live = doz::bench::ratioGoal("chatlist_live_update_vs_plain", liveTiles.median(), livePlain.median(), 4);
    std::printf("chatlist_scroll p99 %.3f ms (bare %.3f ms)\n", scrollTiles.p99(), scrollPlain.p99());
    const bool scroll = doz::bench::ratioGoal("chatlist_scroll_vs_plain", scrollTiles.median(), scrollPlain.median(),
                                              3);
    // visible rows (one more for a partly shown row), the cache area above and below, and two spare
    const int visible = int(std::ceil(double(kHeight) / ChatTile::kHeight)) + 1;
    // The rows in the cache area are rounded up for one side and then doubled, as the area lies
    // both above and below the visible part.
    const int cache = 2 * int(std::ceil(double(VisibleListView::kCacheExtent) / ChatTile::kHeight));
    const int limit = visible + cache + 2;
    // A count of zero means that no wheel step recorded any rows, for example when a filter on the
    // command line left the scrolling out, and must not pass as a small number.
    const bool rows = tiles->mostLive > 0 && tiles->mostLive <= limit;
    std::printf("goal: chatlist_live_rows %d rows limit %d %s\n", tiles->mostLive, limit, rows ? "pass" : "miss");

    // Deleted by hand while the application still exists, since widgets may not outlive it.
    delete tiles;
    delete plain;
    resetPacedClockForTests();
    benchmark::Shutdown();
    // The exit code is 0 only when all three goals are met, so a script can rely on it.
    return live && scroll && rows ? 0 : 1;
}
