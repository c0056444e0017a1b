// The conversation's message list with 10,000 mixed messages (texts, own and others', quotes,
// pictures, albums and files) in a 420 x 800 list painted offscreen, scrolled 300 wheel steps of
// 40 px up and back down, each painted:
// - the painted rows (one element per row, no widget), the goal's side;
// - the bubble rows (a widget tree per row on screen), for comparison;
// - a bare widget that paints the same rows as plain text at the same heights.

#include "api/api.h"
#include "appearance/app_theme_data.h"
#include "appearance/paced.h"
#include "conversation/ui/bubble_rows.h"
#include "conversation/ui/message_list.h"
#include "conversation/ui/message_row_element.h"
#include "conversation/ui/message_row_elements.h"
#include "keyring/local_store.h"
#include "models/account.h"
#include "models/chat_message.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "widgets/jump_list.h"

#include "median_recorder.h"

#include <QApplication>
#include <QPainter>
#include <QTest>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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
constexpr qint64 kChat = -kGroupIdBase - 5;
constexpr int kAboveEnd = 40;

QList<ChatMessage> mixedWindow()
{
    QList<ChatMessage> window;
    for (qint64 id = 1; id <= kMessages; ++id) {
        ChatMessage m;
        m.id = id;
        m.botId = kChat;
        m.fromBot = id % 3 != 0;
        m.date = QDateTime::fromMSecsSinceEpoch(1'773'000'000'000 + id * 60'000, Qt::UTC);
        if (m.fromBot) {
            MessageSender sender;
            sender.id = 30 + id % 4;
            sender.name = QStringLiteral("Người %1").arg(id % 4);
            m.from = sender;
        }
        m.text = id % 11 == 0 ? QStringLiteral("Kế hoạch tuần sau: đọc chương %1, ghi chú tại https://example.com/%1 "
                                               "và hỏi @minh nếu cần thêm tài liệu cho buổi họp thứ Bảy.")
                                    .arg(id)
                              : QStringLiteral("Tin nhắn số %1").arg(id);
        if (id % 6 == 0) {
            ReplyRef reply;
            reply.id = id - 1;
            reply.name = QStringLiteral("Lan");
            reply.text = QStringLiteral("Tin nhắn số %1").arg(id - 1);
            m.reply = reply;
        }
        const int kind = int(id % 20);
        if (kind == 4 || kind == 5 || kind == 6) {
            // An album of three from one side.
            ChatFile file;
            file.botId = kChat;
            file.id = QStringLiteral("a%1").arg(id);
            file.kind = QStringLiteral("photo");
            file.width = 800;
            file.height = 600;
            m.file = file;
            m.album = QStringLiteral("al%1").arg(id / 20);
            m.fromBot = true;
            MessageSender sender;
            sender.id = 30;
            sender.name = QStringLiteral("Người 0");
            m.from = sender;
            m.text = kind == 4 ? QStringLiteral("Ảnh chuyến đi") : QString();
        } else if (kind == 9) {
            ChatFile file;
            file.botId = kChat;
            file.id = QStringLiteral("p%1").arg(id);
            file.kind = QStringLiteral("photo");
            file.width = 640;
            file.height = 800;
            m.file = file;
        } else if (kind == 13) {
            ChatFile file;
            file.botId = kChat;
            file.id = QStringLiteral("d%1").arg(id);
            file.name = QStringLiteral("bao-cao-%1.pdf").arg(id);
            file.mime = QStringLiteral("application/pdf");
            file.size = 120'000 + id;
            m.file = file;
            m.text.clear();
        }
        window.append(m);
    }
    return window;
}

using Steady = std::chrono::steady_clock;
double msSince(Steady::time_point start)
{
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

struct Samples {
    std::vector<double> ms;
    double median() const
    {
        if (ms.empty())
            return 0;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

// The real list over the mixed window, with the painter a side chooses.
struct ListSide {
    MemoryStore store;
    Api api{QUrl(QStringLiteral("http://127.0.0.1:9"))};
    AppState state{&api, &store, nullptr};
    std::unique_ptr<QWidget> host = std::make_unique<QWidget>();
    ChatMessageList *list = nullptr;
    int mostWidgets = 0;

    explicit ListSide(bool bubbles)
    {
        Account me;
        me.id = 1;
        state.setUser(me);
        state.chatsState().putWindow(kChat, mixedWindow(), true);
        host->resize(kWidth, kHeight);
        list = new ChatMessageList(state, kChat, {}, host.get());
        if (bubbles)
            list->setRowPainter(std::make_shared<BubbleRowPainter>(state, kChat, list->view()->viewport()));
        else
            list->setRowPainter(std::make_shared<ElementRowPainter>(state, kChat));
        list->setGeometry(0, 0, kWidth, kHeight);
        list->setOpening(false);
        host->show();
        if (!QTest::qWaitForWindowExposed(host.get()))
            std::fprintf(stderr, "the list never showed\n");
        // Just above the newest end: at it, a window this large would be trimmed.
        list->view()->jumpTo(kAboveEnd);
        list->view()->viewport()->repaint();
    }
    void wheel(int direction)
    {
        JumpListView *view = list->view();
        view->wheelBy(std::max(double(kAboveEnd), view->pixels() + direction * kWheelPx) - view->pixels());
        view->viewport()->repaint();
        mostWidgets = std::max(mostWidgets, int(view->viewport()->findChildren<QWidget *>().size()));
    }
};

// The bare side: the same rows as plain text at the same heights, newest at the bottom.
class PlainList : public QWidget {
public:
    std::vector<int> tops; // from the newest end
    std::vector<int> heights;
    QStringList texts;
    double offset = 0;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const int total = int(tops.size());
        const auto first = std::upper_bound(tops.begin(), tops.end(), int(offset)) - tops.begin() - 1;
        for (int i = std::max(0, int(first)); i < total; ++i) {
            const double bottom = tops[size_t(i)];
            if (bottom - offset > height())
                break;
            const int h = heights[size_t(i)];
            const int y = int(height() - (bottom + h - offset));
            painter.drawText(QRect(20, y + 4, width() - 40, h - 8), Qt::TextWordWrap, texts[i]);
        }
    }
};

struct PlainSide {
    PlainList widget;

    PlainSide()
    {
        // The painted rows' own heights at the list's width, oldest row last.
        const QList<ChatMessage> window = mixedWindow();
        const MessageRowPainter rows;
        const QList<MessageRow> all = rows.rowsOf(window);
        int top = 8;
        for (auto it = all.crbegin(); it != all.crend(); ++it) {
            MessageElement element(*it, {});
            const int h = element.layout(kWidth - 24);
            widget.tops.push_back(top);
            widget.heights.push_back(h);
            widget.texts.append(element.text());
            top += h;
        }
        widget.offset = kAboveEnd;
        widget.resize(kWidth, kHeight);
        widget.show();
        if (!QTest::qWaitForWindowExposed(&widget))
            std::fprintf(stderr, "the bare list never showed\n");
        widget.repaint();
    }
    void wheel(int direction)
    {
        widget.offset = std::max(double(kAboveEnd), widget.offset + direction * kWheelPx);
        widget.repaint();
    }
};

ListSide *elements = nullptr;
ListSide *bubbles = nullptr;
PlainSide *plain = nullptr;
Samples scrollElements, scrollBubbles, scrollPlain;

template<typename Side>
void scrollRun(benchmark::State &run, Side *side, Samples &samples)
{
    int direction = 1;
    for (auto _ : run) {
        // up and back down again
        for (int step = 0; step < kWheelSteps; ++step) {
            const auto start = Steady::now();
            side->wheel(direction);
            samples.ms.push_back(msSince(start));
        }
        direction = -direction;
    }
}
void BM_ScrollPaintedRows(benchmark::State &run)
{
    scrollRun(run, elements, scrollElements);
}
void BM_ScrollBubbleRows(benchmark::State &run)
{
    scrollRun(run, bubbles, scrollBubbles);
}
void BM_ScrollPlain(benchmark::State &run)
{
    scrollRun(run, plain, scrollPlain);
}
BENCHMARK(BM_ScrollPaintedRows)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_ScrollBubbleRows)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ScrollPlain)->Unit(benchmark::kMillisecond)->Iterations(4);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The window's own style, whose thin scroll bar the list shows.
    QApplication::setStyle(new DozStyle);
    benchmark::Initialize(&argc, argv);
    elements = new ListSide(false);
    bubbles = new ListSide(true);
    plain = new PlainSide;
    benchmark::RunSpecifiedBenchmarks();

    std::printf("msglist_bubble_rows_vs_plain %.2f x (widgets under the viewport at most %d; painted rows %d)\n",
                scrollPlain.median() > 0 ? scrollBubbles.median() / scrollPlain.median() : 0, bubbles->mostWidgets,
                elements->mostWidgets);
    const bool scroll = doz::bench::ratioGoal("msglist_scroll_vs_plain", scrollElements.median(), scrollPlain.median(),
                                              2);
    const bool noWidgets = elements->mostWidgets == 0;
    std::printf("goal: msglist_row_widgets %d widgets limit 0 %s\n", elements->mostWidgets,
                noWidgets ? "pass" : "miss");

    delete elements;
    delete bubbles;
    delete plain;
    resetPacedClockForTests();
    benchmark::Shutdown();
    return scroll && noWidgets ? 0 : 1;
}
