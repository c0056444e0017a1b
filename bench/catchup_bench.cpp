// Catching up after an outage: 10 difference pages of 1,000 changes each (new messages across 200
// chats, edits and deletions in one chat's 2,000-message window, changed rows) parsed, applied and
// recorded on the UI thread, against the store's worker applying the recorded changes to a fresh
// file in the same run. The slowest page is the UI thread's longest pause; a bare JSON parse of
// the same page is printed beside it.

#include "api/api.h"
#include "cache/chat_cache_io.h"
#include "models/chat_message.h"
#include "models/chat_summary.h"
#include "state/chats_state.h"
#include "state/live_events.h"
#include "state/session_state.h"
#include "state/state.h"
#include "state/store_binding.h"
#include "store/device_store.h"
#include "store/store_recorder.h"
#include "support/fake_device_store.h"
#include "support/test_keyring.h"
#include "api/difference.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// The window in use and the notifications going nowhere: the benchmark measures the frames.
struct QuietDesk final : doz::NoteDesk {
    void notifyMessage(const doz::MessageNote &) override {}
    bool pageActive() const override { return true; }
};

using namespace doz;
using Steady = std::chrono::steady_clock;

const QString kOrigin = QStringLiteral("https://doz.example");
constexpr qint64 kUser = 7;
// The first of the 200 chats, whose ids run from 1000 to 1199. It alone gets a loaded message
// window.
constexpr qint64 kWindowChat = 1000;
constexpr int kChats = 200;
constexpr int kWindow = 2000;
constexpr int kPages = 10;
constexpr int kChanges = 1000;

double msSince(Steady::time_point start)
{
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Sender, text and date all follow from the ids, so a higher id is also a later message: id 3 is
// from the user and dated 1,700,000,003. The edit_date key is present only when a value is passed.
QJsonObject message(qint64 chat, qint64 id, std::optional<qint64> edited = std::nullopt)
{
    QJsonObject m{{"id", id},
                  {"bot_id", chat},
                  {"sender", id % 3 == 0 ? "user" : "bot"},
                  {"text", QStringLiteral("catch-up line %1 of chat %2").arg(id).arg(chat)},
                  {"date", 1'700'000'000 + id}};
    if (edited)
        m.insert("edit_date", *edited);
    return m;
}

QJsonObject row(qint64 chat, qint64 last)
{
    return QJsonObject{{"bot", QJsonObject{{"id", chat}, {"username", QStringLiteral("bot%1").arg(chat)}}},
                       {"last_message", message(chat, last)},
                       {"unread", last % 7}};
}

// Page p: 700 new messages, 150 edits and 100 deletions of window messages, 50 changed rows.
QByteArray pageText(int p, qint64 &nextId)
{
    QJsonArray messages;
    QJsonArray deleted;
    QJsonArray chats;
    for (int i = 0; i < 700; ++i) {
        // Every fourth message, 175 of the 700, goes to the window chat and the rest are spread
        // over the other 199 chats. On page 0, i = 1 gives 1000 + 1 + 7 = chat 1008.
        const qint64 chat = i % 4 == 0 ? kWindowChat : kWindowChat + 1 + (i * 7 + p) % (kChats - 1);
        messages.append(message(chat, ++nextId));
    }
    // Page 0 edits ids 1 to 150, page 1 ids 151 to 300, and so on. Ten pages reach id 1,500, so no
    // message is edited twice.
    for (int i = 0; i < 150; ++i)
        messages.append(message(kWindowChat, 1 + (p * 150 + i) % kWindow, 1'800'000'000 + p));
    // Page 0 deletes ids 1, 14, 27 and so on up to 1288. Some of these, such as id 1, are also
    // edited on the same page, so a page holds both an edit and a deletion for one message.
    for (int i = 0; i < 100; ++i)
        deleted.append(QJsonObject{{"chat_id", kWindowChat}, {"id", 1 + (p * 100 + i * 13) % kWindow}});
    // The window chat is left out here. Page 0 changes chats 1001 to 1050; the remainder by 199
    // wraps on page 3, whose last row is chat 1001 again.
    for (int i = 0; i < 50; ++i)
        chats.append(row(kWindowChat + 1 + (p * 50 + i) % (kChats - 1), nextId - i));
    // 700 + 150 + 100 + 50 makes the 1,000 of kChanges, by which pts grows per page; change one of
    // the counts and kChanges has to follow. Only the last page has more set to false.
    const QJsonObject page{{"epoch", "e"},         {"pts", (p + 1) * kChanges}, {"more", p + 1 < kPages},
                           {"messages", messages}, {"deleted", deleted},        {"chats", chats}};
    return QJsonDocument(page).toJson(QJsonDocument::Compact);
}

} // namespace

// Seeds the state with 200 chats and one full window, builds all pages, times the UI side, then
// times a real store on the batch the UI side recorded. No BENCHMARK is registered: the library
// only handles its command-line options and supplies DoNotOptimize, and the times are taken by
// hand.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    test::TestKeyring keyring;
    Api api{QUrl(kOrigin)};
    AppState state{&api, &keyring, nullptr};
    // Put in before the user is set, so the state works against these two from its first user on.
    // The store that is timed is opened separately further down.
    state.storeBinding()._useStores(std::make_unique<test::FakeDeviceStore>(), std::make_unique<MemoryChatCache>());
    Account me;
    me.id = kUser;
    me.username = QStringLiteral("bench");
    state.setUser(me);
    state.session().booting = false;
    state.live()._useDesk(std::make_unique<QuietDesk>());

    QList<ChatSummary> rows;
    for (int i = 0; i < kChats; ++i) {
        const ChatSummary summary = ChatSummary::fromJson(row(kWindowChat + i, i + 1));
        state.chatsState().learnPartner(summary.chat);
        rows << summary;
    }
    state.chatsState().setChats(rows);
    QList<ChatMessage> window;
    // Ids 1 to 2,000, the range the pages' edits and deletions draw from, so that they hit
    // messages that are loaded.
    for (int i = 1; i <= kWindow; ++i)
        window << ChatMessage::fromJson(message(kWindowChat, i));
    state.chatsState().putWindow(kWindowChat, window, true);

    // Far above the ids in the rows and the window, so new messages never collide with them.
    // pageText raises it by 700 per page, and the first new id is 100,001.
    qint64 nextId = 100'000;
    // Built before the clock starts, so making the JSON is not timed. The order matters, as each
    // page continues the ids of the one before.
    std::vector<QByteArray> pages;
    for (int p = 0; p < kPages; ++p)
        pages.push_back(pageText(p, nextId));

    // The UI thread: parse, apply and record every page; the recorded batch is taken at the end.
    std::vector<double> pageMs;
    double bareMax = 0;
    const auto uiStart = Steady::now();
    for (const QByteArray &text : pages) {
        const auto start = Steady::now();
        const Difference page = Difference::fromJson(QJsonDocument::fromJson(text).object());
        // Waiting here finishes one page before the next begins, so the pages are applied in order
        // and each sample covers a page's parsing and its whole application.
        QCoro::waitFor(state.chatsState()._applyDifference(QString(), page));
        pageMs.push_back(msSince(start));
    }
    // Taking the batch falls inside uiMs, so it counts toward the UI thread's total but toward no
    // single page.
    std::optional<store::StoreBatch> batch = state.storeBinding().recorder().take(state.generation());
    const double uiMs = msSince(uiStart);
    for (const QByteArray &text : pages) {
        const auto start = Steady::now();
        benchmark::DoNotOptimize(QJsonDocument::fromJson(text));
        bareMax = std::max(bareMax, msSince(start));
    }
    if (!batch) {
        std::fprintf(stderr, "nothing was recorded\n");
        return 1;
    }

    // The store's worker applies the same batch to a fresh file.
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("cache"));
    QDir().mkpath(QDir(root).filePath(originFolderName(kOrigin)));
    store::IsolateDeviceStore store(root);
    if (!QCoro::waitFor(store.open(std::nullopt, kOrigin, kUser))) {
        std::fprintf(stderr, "store did not open\n");
        return 1;
    }
    // Read before the batch is moved into the store, since it is printed afterwards.
    const size_t ops = batch->ops.size();
    const auto storeStart = Steady::now();
    // The result of send is not waited on; the answer to the stats request that follows ends the
    // timed span. This relies on the store handling requests in the order they are sent.
    store.send(std::move(*batch));
    (void)QCoro::waitFor(store.stats());
    const double storeMs = msSince(storeStart);

    // Dereferencing the result needs at least one sample, which kPages above zero ensures.
    const double slowest = *std::max_element(pageMs.begin(), pageMs.end());
    std::printf("catch-up: %d pages of %d changes, %zu store ops; UI thread %.1f ms, store worker %.1f ms\n", kPages,
                kChanges, ops, uiMs, storeMs);
    std::printf("slowest page %.2f ms (bare JSON parse of a page: %.2f ms)\n", slowest, bareMax);
    // A store time of zero gives a ratio of 0, which the check below counts as a miss and not as a
    // perfect result. As an example, 80 ms against 100 ms gives 0.80, a pass.
    const double ratio = storeMs > 0 ? uiMs / storeMs : 0;
    std::printf("goal: catchup_vs_store_apply %.2f x limit 1.0 %s\n", ratio,
                ratio > 0 && ratio <= 1.0 ? "pass" : "miss");
    std::printf("goal: catchup_page_max_ms %.2f ms limit 100 %s\n", slowest, slowest <= 100 ? "pass" : "miss");
    benchmark::Shutdown();
    // The goals are only printed: a miss still returns 0. The exit code is 1 only when nothing was
    // recorded or the store did not open.
    return 0;
}
