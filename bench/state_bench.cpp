// The cost of one change signal of the state object to its last listener, with 1,000 chats and
// a 2,000-message window loaded: the gate, the home sections' badges and an open
// conversation reading its window.

#include "api/api.h"
#include "home/home_tabs.h"
#include "keyring/local_store.h"
#include "state/state.h"
#include "state/chats_state.h"
#include "state/session_state.h"
#include "ui/root_gate.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace doz;

struct Loaded {
    MemoryStore store;
    Api api{QUrl(QStringLiteral("http://127.0.0.1:9"))};
    AppState state{&api, &store, nullptr};
    std::unique_ptr<RootGate> gate;
    qint64 seen = 0;
    std::chrono::steady_clock::time_point lastHeard;

    Loaded()
    {
        Account me;
        me.id = 1;
        state.setUser(me);
        state.session().booting = false;
        QList<ChatSummary> chats;
        for (int i = 0; i < 1000; ++i) {
            ChatSummary row;
            row.chat.id = 100 + i;
            row.chat.isPerson = i % 3 == 0;
            row.chat.isGroup = i % 7 == 0;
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
            m.botId = 100;
            m.text = QStringLiteral("line %1").arg(i);
            window << m;
        }
        state.chatsState().putWindow(100, window, true);

        gate = std::make_unique<RootGate>(state);
        // The home sections' badges, computed once per signal.
        for (HomeTab tab : {HomeTab::bot, HomeTab::people}) {
            QObject::connect(&state, &AppState::changed, [this, tab] {
                std::vector<const ChatSummary *> shown;
                for (const ChatSummary &row : state.chatsState().chats())
                    if (chatTab(row.chat) == tab)
                        shown.push_back(&row);
                const TabUnread badge = tabUnread(shown, state.chatsState().unreadCounts(),
                                                  [](qint64) { return false; });
                seen += badge.count;
            });
        }
        // The open conversation: its window's newest message, and the last listener.
        QObject::connect(&state, &AppState::changed, [this] {
            const QList<ChatMessage> window = state.chatsState().window(100);
            seen += window.isEmpty() ? 0 : window.last().id;
            lastHeard = std::chrono::steady_clock::now();
        });
    }

    double signalMs()
    {
        const auto start = std::chrono::steady_clock::now();
        state.notifyListeners();
        return std::chrono::duration<double, std::milli>(lastHeard - start).count();
    }
};

Loaded *loaded = nullptr;

void BM_StateNotify(benchmark::State &run)
{
    for (auto _ : run) {
        loaded->state.notifyListeners();
        benchmark::DoNotOptimize(loaded->seen);
    }
}
BENCHMARK(BM_StateNotify)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Loaded state;
    loaded = &state;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::vector<double> samples;
    for (int i = 0; i < 501; ++i)
        samples.push_back(state.signalMs());
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    const double median = samples[samples.size() / 2];
    std::printf("goal: state_notify_median_ms %.3f ms limit 2 %s\n", median, median <= 2.0 ? "pass" : "miss");
    return 0;
}
