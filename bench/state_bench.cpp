// The cost of one change signal of the state object to its last listener, with 1,000 chats and
// a 2,000-message window loaded, heard by the home's own listeners: the home shell at the wide
// width with its sections, rail and badges, and the conversation of the long chat open in its
// pane. The frame that follows the signal is timed beside it.

#include "api/api.h"
#include "conversation/ui/chat_screen.h"
#include "parts/ui/home_parts.h"
#include "home/ui/home_screen.h"
#include "home/ui/home_seams.h"
#include "keyring/local_store.h"
#include "models/account.h"
#include "models/chat_summary.h"
#include "pins/pins.h"
#include "state/chats_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "widgets/frame_clock.h"

#include <QApplication>
#include <QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace doz;
using Steady = std::chrono::steady_clock;

constexpr qint64 kOpenChat = 100;

double msBetween(Steady::time_point from, Steady::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// No prompt over the home while it is measured.
class QuietHome : public HomeFeatures {
public:
    bool askPush(AppState &) override { return false; }
    bool askNotifications(AppState &) override { return false; }
    bool offerQuick(AppState &) override { return false; }
};

struct Loaded {
    QuietHome quiet;
    HomeParts homeParts; // no prompt over the home
    MemoryStore store;
    Api api{QUrl(QStringLiteral("http://127.0.0.1:9"))};
    AppState state{&api, &store, nullptr};
    std::unique_ptr<HomeScreen> home;
    Steady::time_point lastHeard;

    Loaded()
    {
        homeParts.questions = &quiet;
        Account me;
        me.id = 1;
        state.setUser(me);
        state.session().booting = false;
        QList<ChatSummary> chats;
        for (int i = 0; i < 1000; ++i) {
            ChatSummary row;
            row.chat.id = kOpenChat + i;
            row.chat.isPerson = i % 3 == 0;
            row.chat.isGroup = i % 7 == 0;
            row.chat.storedName = QStringLiteral("chat %1").arg(i);
            ChatMessage last;
            last.id = i;
            last.botId = row.chat.id;
            last.text = QStringLiteral("message %1").arg(i);
            row.lastMessage = last;
            chats << row;
            state.chatsState()._sawReads(row.chat.id, ReadState{0, 0, i % 5});
        }
        state.chatsState().setChats(chats);
        QList<ChatMessage> window;
        for (int i = 0; i < 2000; ++i) {
            ChatMessage m;
            m.id = i + 1;
            m.botId = kOpenChat;
            m.text = QStringLiteral("line %1").arg(i);
            window << m;
        }
        state.chatsState().putWindow(kOpenChat, window, true);
        state.chatsState().putPins(kOpenChat, PinSnapshot{});

        home = std::make_unique<HomeScreen>(state, homeParts);
        home->resize(1200, 800);
        home->show();
        if (!QTest::qWaitForWindowExposed(home.get()))
            std::fprintf(stderr, "the home never showed\n");
        frames();
        home->_openRequested(kOpenChat);
        frames();
        if (!home->paneChat())
            std::fprintf(stderr, "the conversation did not open in the pane\n");
        // Heard after every listener the home and its conversation connected.
        QObject::connect(&state, &AppState::changed, [this] { lastHeard = Steady::now(); });
    }
    ~Loaded()
    {
        home.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    static void frames()
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            FrameClock::pumpFrame();
        }
    }

    // The signal to its last listener, and the frame after it.
    std::pair<double, double> signalMs()
    {
        const auto start = Steady::now();
        state.notifyListeners();
        const double heard = msBetween(start, lastHeard);
        const auto frameStart = Steady::now();
        QCoreApplication::processEvents();
        FrameClock::pumpFrame();
        return {heard, msBetween(frameStart, Steady::now())};
    }
};

Loaded *loaded = nullptr;

void BM_StateNotify(benchmark::State &run)
{
    for (auto _ : run)
        loaded->state.notifyListeners();
}
BENCHMARK(BM_StateNotify)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    bool pass = false;
    {
        Loaded state;
        loaded = &state;

        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();

        std::vector<double> heard;
        std::vector<double> frames;
        for (int i = 0; i < 501; ++i) {
            const auto [signal, frame] = state.signalMs();
            heard.push_back(signal);
            frames.push_back(frame);
        }
        std::sort(heard.begin(), heard.end());
        std::sort(frames.begin(), frames.end());
        const double median = heard[heard.size() / 2];
        std::printf("the frame after a signal: median %.3f ms\n", frames[frames.size() / 2]);
        pass = state.home->paneChat() && median <= 2.0;
        std::printf("goal: state_notify_median_ms %.3f ms limit 2 %s\n", median, pass ? "pass" : "miss");
        loaded = nullptr;
    }
    return pass ? 0 : 1;
}
