// A live "message" frame from the server to the state object's change signal, over loopback, with
// 1,000 chats listed and a 2,000-message window open: the stand-in sends, the client's live socket
// receives, the dispatch merges the message into the window, the row and the store's queue, and
// the last listener hears of the change. Beside it, a bare QWebSocket client's send-to-receive time on
// the same kind of loopback socket shows what the socket alone costs.

#include "api/api.h"
#include "cache/chat_cache_io.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/live_events.h"
#include "state/origins_state.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "store/store_recorder.h"
#include "support/fake_device_store.h"
#include "support/stand_in.h"
#include "support/stand_in_accounts.h"
#include "support/test_keyring.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QUrl>
#include <QWebSocket>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

// The window in use and the notifications going nowhere: the benchmark measures the frames.
struct QuietDesk final : doz::NoteDesk {
    void notifyMessage(const doz::MessageNote &) override {}
    bool pageActive() const override { return true; }
};

using namespace doz;
using Clock = std::chrono::steady_clock;

constexpr qint64 kOpenChat = 100;
constexpr int kChats = 1000;
constexpr int kWindow = 2000;
constexpr int kSamples = 1500;

bool spinUntil(const std::function<bool()> &done, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

QJsonObject messageFrame(qint64 chat, qint64 id)
{
    const QJsonObject message{{"id", id},
                              {"bot_id", chat},
                              {"sender", "bot"},
                              {"text", QStringLiteral("live line %1").arg(id)},
                              {"date", 1'700'000'000 + id}};
    return QJsonObject{{"type", "message"}, {"message", message}, {"unread", 1}};
}

// The signed-in client with its live socket up on the stand-in.
struct Loaded {
    test::StandIn server;
    test::StandInAccounts accounts{server};
    test::TestKeyring keyring;
    Api api{QUrl(server.origin())};
    AppState state{&api, &keyring, nullptr};
    qint64 nextId = 10'000;
    Clock::time_point heard;
    bool ready = false;

    Loaded()
    {
        state.storeBinding()._useStores(std::make_unique<test::FakeDeviceStore>(), std::make_unique<MemoryChatCache>());
        const qint64 id = accounts.add(QStringLiteral("bench"), QStringLiteral("password"));
        api.token = accounts.issueToken(id);
        Account me;
        me.id = id;
        me.username = QStringLiteral("bench");
        state.setUser(me);
        state.session().booting = false;
        state.live()._useDesk(std::make_unique<QuietDesk>());

        QList<ChatSummary> chats;
        for (int i = 0; i < kChats; ++i) {
            ChatSummary row;
            row.chat.id = kOpenChat + i;
            row.chat.username = QStringLiteral("bot%1").arg(i);
            ChatMessage last;
            last.id = i + 1;
            last.botId = row.chat.id;
            last.fromBot = true;
            last.text = QStringLiteral("message %1").arg(i);
            row.lastMessage = last;
            state.chatsState().learnPartner(row.chat);
            chats << row;
        }
        state.chatsState().setChats(chats);
        QList<ChatMessage> window;
        for (int i = 0; i < kWindow; ++i) {
            ChatMessage m;
            m.id = i + 1;
            m.botId = kOpenChat;
            m.fromBot = i % 2 == 0;
            m.text = QStringLiteral("line %1").arg(i);
            window << m;
        }
        state.chatsState().putWindow(kOpenChat, window, true);
        // A frame tells the open chat's rows and the chat list's row in one dispatch: the last of
        // them to hear it marks the end.
        QObject::connect(&state.chatsState(), &ChatsState::messagesChanged, [this] { heard = Clock::now(); });
        QObject::connect(&state.chatsState(), &ChatsState::summaryChanged, [this] { heard = Clock::now(); });

        state.origins()._openHomeSocket();
        ready = server.ws().waitForConnections(1) && spinUntil([this] { return state.origins().socketUp(); });
    }

    // One frame from the server's send to the change signal, in milliseconds.
    double sendToChanged()
    {
        const qint64 id = ++nextId;
        // Most frames are for the open chat; every fourth moves another chat's row to the top.
        const qint64 chat = id % 4 == 0 ? kOpenChat + 1 + id % (kChats - 1) : kOpenChat;
        const QJsonObject frame = messageFrame(chat, id);
        heard = {};
        const auto sent = Clock::now();
        server.ws().broadcastJson(frame);
        if (!spinUntil([this] { return heard != Clock::time_point{}; }))
            return 1e9;
        // The store queue is taken as the one-second flush would.
        if (id % 64 == 0)
            (void)state.storeBinding().recorder().take(state.generation());
        return std::chrono::duration<double, std::milli>(heard - sent).count();
    }
};

// A bare QWebSocket client of a stand-in of its own.
struct Bare {
    test::StandIn server;
    QWebSocket socket;
    Clock::time_point heard;
    bool ready = false;

    Bare()
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &) { heard = Clock::now(); });
        QString url = server.url(QStringLiteral("/api/v1/ws"));
        url.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
        socket.open(QUrl(url));
        ready = server.ws().waitForConnections(1)
                && spinUntil([this] { return socket.state() == QAbstractSocket::ConnectedState; });
    }

    double sendToReceived(qint64 id)
    {
        heard = {};
        const QJsonObject frame = messageFrame(kOpenChat, id);
        const auto sent = Clock::now();
        server.ws().broadcastJson(frame);
        if (!spinUntil([this] { return heard != Clock::time_point{}; }))
            return 1e9;
        return std::chrono::duration<double, std::milli>(heard - sent).count();
    }
};

Loaded *g_loaded = nullptr;

// The dispatch and merge alone, without the socket.
void BM_DispatchMessage(benchmark::State &run)
{
    LiveEvents &live = g_loaded->state.live();
    for (auto _ : run) {
        const qint64 id = ++g_loaded->nextId;
        live.onEvent(messageFrame(kOpenChat, id));
    }
    (void)g_loaded->state.storeBinding().recorder().take(g_loaded->state.generation());
}
BENCHMARK(BM_DispatchMessage)->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Bare bare;
    Loaded loaded;
    if (!bare.ready || !loaded.ready) {
        std::printf("goal: live_frame_notify_p50_ms 0 ms limit 2 miss\n");
        std::printf("goal: live_frame_notify_p99_ms 0 ms limit 10 miss\n");
        return 1;
    }
    g_loaded = &loaded;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::vector<double> client, socket;
    for (int i = 0; i < 50; ++i) { // warm both paths
        loaded.sendToChanged();
        bare.sendToReceived(i);
    }
    for (int i = 0; i < kSamples; ++i) {
        client.push_back(loaded.sendToChanged());
        socket.push_back(bare.sendToReceived(i));
    }
    const double p50 = percentile(client, 0.50);
    const double p99 = percentile(client, 0.99);
    std::printf("bare QWebSocket send to receive: p50 %.3f ms, p99 %.3f ms\n", percentile(socket, 0.50),
                percentile(socket, 0.99));
    std::printf("client send to changed: p50 %.3f ms, p99 %.3f ms (window %lld messages)\n", p50, p99,
                static_cast<long long>(loaded.state.chatsState().window(kOpenChat).size()));
    std::printf("goal: live_frame_notify_p50_ms %.3f ms limit 2 %s\n", p50, p50 <= 2.0 ? "pass" : "miss");
    std::printf("goal: live_frame_notify_p99_ms %.3f ms limit 10 %s\n", p99, p99 <= 10.0 ? "pass" : "miss");
    return 0;
}
