// The home's reads of the chat list state after each live change, with 1,000 chats (20 pinned, 100
// unread) in 20 folders of 50 chats: a new message in one chat (its summary replaced and the chat
// moved to the top, with the change signal), then the two section lists (their sizes and first
// rows), the three badges, the folders each chat section shows and the badge of every shown
// folder, each read 5 times as the home's rebuilds do. Compared in the same run with plain code
// that keeps the same lists as vectors of row pointers, moves the row, makes the lists again by
// one pass over the rows and sums the badges once per change.

#include "api/api.h"
#include "api/api_endpoints.h"
#include "home/home_tabs.h"
#include "keyring/local_store.h"
#include "models/chat_summary.h"
#include "models/user_settings.h"
#include "state/chat_list_state.h"
#include "state/chats_state.h"
#include "state/folder_state.h"
#include "state/prefs_state.h"
#include "state/state.h"

#include "median_recorder.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using namespace doz;

constexpr int kChats = 1000;
constexpr int kFolders = 20;
constexpr int kFolderChats = kChats / kFolders;
constexpr int kReads = 5;
constexpr qint64 kMe = 1;

ChatSummary makeRow(int i, qint64 lastId)
{
    ChatSummary row;
    row.chat.id = 100 + i;
    row.chat.isPerson = i % 3 == 0;
    row.chat.isGroup = i % 7 == 0;
    row.chat.storedName = QStringLiteral("chat %1").arg(i);
    ChatMessage last;
    last.id = lastId;
    last.botId = row.chat.id;
    last.text = QStringLiteral("message %1").arg(lastId);
    row.lastMessage = last;
    return row;
}

struct Data {
    QList<ChatSummary> rows;
    Prefs prefs;
    QHash<qint64, qint64> unread;
    FolderSnapshot folders{1, {}};
    Data()
    {
        // Folder k holds every 20th chat from the k-th on, so each holds chats of both sections.
        for (int k = 0; k < kFolders; ++k) {
            QList<qint64> chats;
            for (int j = 0; j < kFolderChats; ++j)
                chats.append(100 + j * kFolders + k);
            folders.folders.append(ChatFolder(k + 1, QStringLiteral("folder %1").arg(k), {}, chats));
        }
        for (int i = 0; i < kChats; ++i) {
            rows << makeRow(i, i + 1);
            if (i % 50 == 7)
                prefs.chats.insert(100 + i, ChatPref{double(i), {}});
            if (i % 10 == 3)
                unread.insert(100 + i, i % 4 + 1);
            if (i % 13 == 0)
                prefs.chats[100 + i].mute = QStringLiteral("always");
        }
    }
};

// The state side: the real AppState.
struct StateSide {
    MemoryStore store;
    Api api{QUrl(QStringLiteral("http://127.0.0.1:9"))};
    AppState state{&api, &store, nullptr};
    qint64 next = kChats + 1;
    qint64 seen = 0;

    explicit StateSide(const Data &data)
    {
        Account me;
        me.id = kMe;
        state.setUser(me);
        state.chatsState().setChats(data.rows);
        state.preferences().setPrefs(data.prefs);
        for (auto it = data.unread.cbegin(); it != data.unread.cend(); ++it)
            state.chatsState()._sawReads(it.key(), ReadState{0, 0, it.value()});
        state.chatFolders()._tookFolders(data.folders);
    }
    void change()
    {
        const int at = int(next % kChats);
        state.chatsState()._summarise(*makeRow(at, ++next).lastMessage, true);
        ChatListState &list = state.chatList();
        for (int r = 0; r < kReads; ++r) {
            for (HomeTab tab : {HomeTab::bot, HomeTab::people}) {
                const ChatRows rows = list.rowsInTab(tab);
                seen += rows.size() + (rows.isEmpty() ? 0 : rows[0].chat.id);
            }
            for (HomeTab tab : kHomeTabs)
                seen += list.tabBadge(tab).count;
            FolderState &folders = state.chatFolders();
            for (HomeTab tab : {HomeTab::bot, HomeTab::people}) {
                for (const ChatFolder &folder : folders.foldersShownIn(tab))
                    seen += folders.folderUnreadIn(tab, folder.id).count;
            }
        }
    }
};

// The plain side: the rows in a vector in server order; the lists are vectors of row pointers,
// made again by one pass after each change, and the badges are summed once per change.
struct PlainSide {
    std::vector<ChatSummary> rows;
    Prefs prefs;
    QHash<qint64, qint64> unread;
    FolderSnapshot folders;
    qint64 next = kChats + 1;
    qint64 seen = 0;
    // What a change makes: the section lists, their badges, and per section the badges of the
    // folders it shows.
    std::vector<const ChatSummary *> sections[2];
    TabUnread badges[2];
    std::vector<qint64> folderCounts[2];

    explicit PlainSide(const Data &data)
        : rows(data.rows.cbegin(), data.rows.cend()), prefs(data.prefs), unread(data.unread), folders(data.folders)
    {
    }
    void make()
    {
        std::vector<const ChatSummary *> pinned;
        for (auto &section : sections)
            section.clear();
        for (const ChatSummary &row : rows) {
            const auto pref = prefs.chats.constFind(row.chat.id);
            if (pref != prefs.chats.cend() && pref->pinnedAt)
                pinned.push_back(&row);
        }
        std::stable_sort(pinned.begin(), pinned.end(), [this](const ChatSummary *a, const ChatSummary *b) {
            return *prefs.chats.value(a->chat.id).pinnedAt > *prefs.chats.value(b->chat.id).pinnedAt;
        });
        for (const ChatSummary *row : pinned)
            sections[chatTab(row->chat) == HomeTab::bot ? 0 : 1].push_back(row);
        QHash<qint64, HomeTab> tabOf;
        tabOf.reserve(qsizetype(rows.size()));
        for (const ChatSummary &row : rows) {
            const HomeTab tab = chatTab(row.chat);
            tabOf.insert(row.chat.id, tab);
            const auto pref = prefs.chats.constFind(row.chat.id);
            if (pref == prefs.chats.cend() || !pref->pinnedAt)
                sections[tab == HomeTab::bot ? 0 : 1].push_back(&row);
        }
        const auto muted = [this](qint64 id) { return prefs.chats.value(id).mute == QLatin1String("always"); };
        for (int s = 0; s < 2; ++s) {
            badges[s] = tabUnread(sections[s], unread, muted);
            // A folder shows in a section when one of its chats stands there; its badge sums them.
            folderCounts[s].clear();
            const HomeTab tab = s == 0 ? HomeTab::bot : HomeTab::people;
            for (const ChatFolder &folder : folders.folders) {
                qint64 count = 0;
                bool shown = false;
                for (qint64 chat : folder.chats()) {
                    const auto found = tabOf.constFind(chat);
                    if (found == tabOf.cend() || *found != tab)
                        continue;
                    shown = true;
                    count += std::max<qint64>(0, unread.value(chat));
                }
                if (shown)
                    folderCounts[s].push_back(count);
            }
        }
    }
    void change()
    {
        const int at = int(next % kChats);
        const qint64 chat = 100 + at;
        const auto moved = std::find_if(rows.begin(), rows.end(),
                                        [chat](const ChatSummary &row) { return row.chat.id == chat; });
        moved->lastMessage = makeRow(at, ++next).lastMessage;
        std::rotate(rows.begin(), moved, moved + 1);
        make();
        for (int r = 0; r < kReads; ++r) {
            for (int s = 0; s < 2; ++s) {
                seen += qint64(sections[s].size()) + (sections[s].empty() ? 0 : sections[s].front()->chat.id);
                seen += badges[s].count;
                for (qint64 count : folderCounts[s])
                    seen += count;
            }
        }
    }
};

StateSide *stateSide = nullptr;
PlainSide *plainSide = nullptr;

void BM_ChatListStateChange(benchmark::State &run)
{
    for (auto _ : run) {
        stateSide->change();
        benchmark::DoNotOptimize(stateSide->seen);
    }
}
BENCHMARK(BM_ChatListStateChange)->Unit(benchmark::kMicrosecond)->Iterations(4)->Repetitions(3);

void BM_PlainChange(benchmark::State &run)
{
    for (auto _ : run) {
        plainSide->change();
        benchmark::DoNotOptimize(plainSide->seen);
    }
}
BENCHMARK(BM_PlainChange)->Unit(benchmark::kMicrosecond)->Iterations(4)->Repetitions(3);

template<typename Side>
double p99Ms(Side &side)
{
    std::vector<double> samples;
    for (int i = 0; i < 50; ++i) {
        const auto start = std::chrono::steady_clock::now();
        side.change();
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() * 99 / 100]; // of 50 samples: the slowest
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Data shared;
    StateSide state(shared);
    PlainSide plain(shared);
    stateSide = &state;
    plainSide = &plain;

    // Once each first, so that neither side pays the first touch of its data in the measure.
    state.change();
    plain.change();

    doz::bench::MedianRecorder recorder;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    const double stateP99 = p99Ms(state);
    const double plainP99 = p99Ms(plain);
    const bool pass = doz::bench::ratioGoal("chatlist_state_vs_plain", recorder.perIteration["BM_ChatListStateChange"],
                                            recorder.perIteration["BM_PlainChange"], 3);
    std::printf("p99: chatlist_state %.3f ms, plain %.3f ms per change\n", stateP99, plainP99);
    return pass ? 0 : 1;
}
