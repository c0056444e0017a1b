// Segment rows of a long message: a conversation of 40 messages, one of them 200,000 UTF-16
// units long (its segments rows of their own), shown in a 420 x 800 list of painted rows.
// A reaction on the long message comes and goes; each round measures every row (the relayout) and
// paints the list. With the kept elements only the last segment is laid out again (each element is
// laid out once per width). The baseline does the least such a change needs, in the same run: a
// bare widget lays out the last segment's text again with a plain text layout and paints the rows
// on screen as plain text at the same heights.
#include "median_recorder.h"

#include "api/api.h"
#include "appearance/app_theme_data.h"
#include "messages/ui/message_list.h"
#include "messages/ui/message_row_element.h"
#include "messages/ui/message_row_elements.h"
#include "keyring/local_store.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "models/chat_message.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "widgets/frame_clock.h"
#include "widgets/jump_list.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <QTest>
#include <QTextLayout>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

using namespace doz;

namespace {

constexpr qint64 kChat = 5;
constexpr int kMessages = 40;
constexpr qint64 kLongId = kMessages; // the newest message
constexpr qsizetype kLongUnits = 200'000;
constexpr QSize kList(420, 800);

QString longText()
{
    const QString paragraph = QStringLiteral("Hôm nay chúng ta đọc lại bản kế hoạch, ghi chú từng bước và hẹn gặp "
                                             "nhau ở Đà Nẵng vào tuần sau để chốt lịch. ");
    QString out;
    int n = 0;
    while (out.size() < kLongUnits) {
        for (int i = 0; i < 4; ++i)
            out += paragraph;
        out += ++n % 5 == 0 ? QStringLiteral("\n\n```\nlet x = 1\n```\n\n") : QStringLiteral("\n\n");
    }
    out.truncate(kLongUnits);
    return out;
}

struct Scene {
    MemoryStore store;
    Api api{QUrl(QStringLiteral("http://127.0.0.1:9"))};
    AppState state{&api, &store, nullptr};
    std::unique_ptr<QWidget> host = std::make_unique<QWidget>();
    ChatMessageList *list = nullptr;
    std::shared_ptr<ElementRowPainter> painter;
    QImage canvas{kList, QImage::Format_ARGB32_Premultiplied};
    bool reacted = false;

    Scene()
    {
        Account me;
        me.id = 1;
        state.setUser(me);
        QList<ChatMessage> window;
        for (qint64 id = 1; id <= kMessages; ++id) {
            ChatMessage m;
            m.id = id;
            m.botId = kChat;
            m.fromBot = id % 2 == 0;
            m.text = id == kLongId ? longText() : QStringLiteral("Tin nhắn số %1 về kế hoạch tuần sau").arg(id);
            m.date = QDateTime::fromMSecsSinceEpoch(1'773'000'000'000 + id * 60'000, Qt::UTC);
            window.append(m);
        }
        state.chatsState().putWindow(kChat, window, true);
        host->resize(kList);
        // A settled history that follows no open requests.
        struct SettledHost : ChatMessageList::Host {
            bool historySettled() const override { return true; }
        };
        list = new ChatMessageList(state, kChat, std::make_unique<SettledHost>(), host.get());
        freshPainter();
        list->setGeometry(QRect(QPoint(), kList));
        QObject::connect(&state, &AppState::changed, list, &ChatMessageList::refresh);
        host->show();
        if (!QTest::qWaitForWindowExposed(host.get()))
            std::fprintf(stderr, "the list never showed\n");
        frames();
        list->setOpening(false);
        frames();
    }
    // A painter that keeps nothing yet.
    void freshPainter()
    {
        painter = std::make_shared<ElementRowPainter>(state, kChat, list->view()->viewport());
        list->setRowPainter(painter);
    }
    static void frames()
    {
        for (int i = 0; i < 3; ++i)
            FrameClock::pumpFrame();
        QCoreApplication::processEvents();
    }
    // The reaction on the long message comes or goes; the list lays out and paints. Answers the
    // segment layouts the round ran.
    int round()
    {
        reacted = !reacted;
        const qint64 last = state.chatsState().window(kChat).last().id;
        state.chatsState()._setReaction(kChat, last, reacted ? QStringLiteral("👍") : QString());
        state.notifyListeners();
        frames();
        // The relayout: every row measured at the list's width (its viewport's less the side
        // insets, as the list measures them), off-screen segments included.
        const JumpListInsets &insets = list->view()->insets();
        const int width = list->view()->viewport()->width() - insets.left - insets.right;
        int before = 0;
        for (const MessageRow &row : list->rows())
            if (const MessageElement *element = row.segmentCount > 1 ? painter->elementOf(row.key()) : nullptr)
                before += element->layouts();
        for (const MessageRow &row : list->rows())
            painter->heightOf(row, width);
        list->view()->viewport()->render(&canvas);
        int after = 0;
        for (const MessageRow &row : list->rows())
            if (const MessageElement *element = row.segmentCount > 1 ? painter->elementOf(row.key()) : nullptr)
                after += element->layouts();
        return after - before;
    }
};

Scene *scene = nullptr;

// The bare side: the same rows' texts at the painted rows' heights, newest at the bottom.
class BareRows : public QWidget {
public:
    QStringList texts; // oldest first
    std::vector<int> heights;
    QImage canvas{kList, QImage::Format_ARGB32_Premultiplied};

    // The last segment's text laid out again at the width, then the rows on screen painted.
    void round()
    {
        QTextLayout layout(texts.last(), font());
        layout.beginLayout();
        double y = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width() - 40);
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
        benchmark::DoNotOptimize(y);
        render(&canvas);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        int bottom = height();
        for (qsizetype i = texts.size() - 1; i >= 0 && bottom > 0; --i) {
            const int h = heights[size_t(i)];
            painter.drawText(QRect(20, bottom - h + 4, width() - 40, h - 8), Qt::TextWordWrap, texts[i]);
            bottom -= h;
        }
    }
};

BareRows *bareRows()
{
    auto *bare = new BareRows;
    bare->resize(kList);
    const int width = scene->list->view()->viewport()->width();
    for (const MessageRow &row : scene->list->rows()) {
        MessageElement element(row, {});
        bare->heights.push_back(element.layout(width - 24));
        bare->texts.append(element.text());
    }
    return bare;
}

BareRows *bare = nullptr;
std::vector<double> reusedMs, bareMs;
int reusedLayouts = 0; // segment layouts of the rounds that keep the elements

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_SegmentsReused(benchmark::State &run)
{
    for (auto _ : run) {
        const auto start = std::chrono::steady_clock::now();
        reusedLayouts += scene->round();
        reusedMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
}
void BM_BareRows(benchmark::State &run)
{
    for (auto _ : run) {
        const auto start = std::chrono::steady_clock::now();
        bare->round();
        bareMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_SegmentsReused)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_BareRows)->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setStyle(new DozStyle);
    setAppLanguage("vi");
    benchmark::Initialize(&argc, argv);
    scene = new Scene; // lives to the end of the process, past the application object
    bare = bareRows();
    int segments = 0;
    for (const MessageRow &row : scene->list->rows())
        segments += row.segmentCount > 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double reused = median(reusedMs), bareRound = median(bareMs);
    std::printf("segment rows: %d, laid out %d times in %zu rounds that keep them; per round median: %.3f ms "
                "(aim 8 ms), the bare rows %.3f ms\n",
                segments, reusedLayouts, reusedMs.size(), reused, bareRound);
    const bool pass = doz::bench::ratioGoal("segment_rebuild_vs_full", reused, bareRound, 3);
    return pass ? 0 : 1;
}
