// Segment rows of a long message: a conversation of 40 messages, one of them 200,000 UTF-16
// units long (its segments rows of their own), shown in a 420 x 800 list of painted rows.
// A reaction on the long message comes and goes; each round measures every row (the relayout) and
// paints the list. With the kept elements only the last segment is laid out again (each element is
// laid out once per width); the comparison gives the list a new painter first, so every segment
// is made and laid out again, in the same run.
#include "median_recorder.h"

#include "api/api.h"
#include "appearance/app_theme_data.h"
#include "conversation/ui/message_list.h"
#include "conversation/ui/message_row_element.h"
#include "conversation/ui/message_row_elements.h"
#include "keyring/local_store.h"
#include "l10n/l10n.h"
#include "models/account.h"
#include "models/chat_message.h"
#include "state/chats_state.h"
#include "state/state.h"
#include "ui/frame_clock.h"
#include "widgets/jump_list.h"

#include <QApplication>
#include <QImage>
#include <QTest>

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
        // The relayout: every row measured at the list's width, off-screen segments included.
        const int width = list->view()->viewport()->width();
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
std::vector<double> reusedMs, rebuiltMs;
int reusedLayouts = 0; // segment layouts of the rounds that keep the elements

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void measure(benchmark::State &run, bool rebuildAll, std::vector<double> &samples)
{
    for (auto _ : run) {
        const auto start = std::chrono::steady_clock::now();
        if (rebuildAll)
            scene->freshPainter();
        const int layouts = scene->round();
        if (!rebuildAll)
            reusedLayouts += layouts;
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
}

void BM_SegmentsReused(benchmark::State &run)
{
    measure(run, false, reusedMs);
}
void BM_SegmentsRebuilt(benchmark::State &run)
{
    measure(run, true, rebuiltMs);
}
BENCHMARK(BM_SegmentsReused)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_SegmentsRebuilt)->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setStyle(new DozStyle);
    setAppLanguage("vi");
    benchmark::Initialize(&argc, argv);
    scene = new Scene; // lives to the end of the process, past the application object
    int segments = 0;
    for (const MessageRow &row : scene->list->rows())
        segments += row.segmentCount > 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double reused = median(reusedMs), rebuilt = median(rebuiltMs);
    std::printf("segment rows: %d, laid out %d times in %zu rounds that keep them; per round median: reused %.3f ms "
                "(aim 8 ms), every segment made again %.3f ms\n",
                segments, reusedLayouts, reusedMs.size(), reused, rebuilt);
    doz::bench::ratioGoal("segment_rebuild_vs_full", reused, rebuilt, 0.2);
    return 0;
}
