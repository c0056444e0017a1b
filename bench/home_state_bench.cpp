// The home's reads of the chat list state after each change, with 1,000 chats (20 pinned, 100
// unread) in 20 folders of 50 chats: one summary replaced, the change signal, then the two section
// lists, the three badges, the folders each chat section shows and the badge of every shown
// folder, each read 5 times as the home's rebuilds do. Compared with plain code that makes the
// same lists and badges from a std::vector in the same run.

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
#include <QSet>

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
        QList<ChatSummary> rows = state.chatsState().chats();
        rows[at] = makeRow(at, ++next);
        state.chatsState().setChats(rows);
        state.notifyListeners();
        ChatListState &list = state.chatList();
        for (int r = 0; r < kReads; ++r) {
            seen += list.chatsInTab(HomeTab::bot).size();
            seen += list.chatsInTab(HomeTab::people).size();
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

// The plain side: the same lists and badges made directly from a vector.
struct PlainSide {
    std::vector<ChatSummary> rows;
    Prefs prefs;
    QHash<qint64, qint64> unread;
    qint64 next = kChats + 1;
    qint64 seen = 0;

    FolderSnapshot folders;

    QHash<qint64, size_t> at; // chat id -> its row (a change replaces a row in place)

    explicit PlainSide(const Data &data)
        : rows(data.rows.cbegin(), data.rows.cend()), prefs(data.prefs), unread(data.unread), folders(data.folders)
    {
        for (size_t i = 0; i < rows.size(); ++i)
            at.insert(rows[i].chat.id, i);
    }
    // The folders a section shows and the badge of each.
    qint64 folderBadges(HomeTab tab, const std::vector<ChatSummary> &list) const
    {
        QSet<qint64> section;
        for (const ChatSummary &row : list)
            section.insert(row.chat.id);
        qint64 sum = 0;
        for (const ChatFolder &folder : folders.folders) {
            bool inSection = false;
            bool anyListed = false;
            for (qint64 chat : folder.chats()) {
                inSection = inSection || section.contains(chat);
                anyListed = anyListed || at.contains(chat);
            }
            if (!inSection && anyListed)
                continue;
            for (qint64 chat : folder.chats()) {
                const auto row = at.constFind(chat);
                if (row != at.cend() && chatTab(rows[*row].chat) == tab)
                    sum += std::max<qint64>(0, unread.value(chat));
            }
        }
        return sum;
    }
    std::vector<ChatSummary> section(HomeTab tab) const
    {
        std::vector<const ChatSummary *> pinned;
        for (const ChatSummary &row : rows) {
            const auto pref = prefs.chats.constFind(row.chat.id);
            if (pref != prefs.chats.cend() && pref->pinnedAt)
                pinned.push_back(&row);
        }
        std::stable_sort(pinned.begin(), pinned.end(), [this](const ChatSummary *a, const ChatSummary *b) {
            return *prefs.chats.value(a->chat.id).pinnedAt > *prefs.chats.value(b->chat.id).pinnedAt;
        });
        std::vector<ChatSummary> out;
        out.reserve(rows.size() + 1);
        if (tab == HomeTab::people) {
            ChatSummary saved;
            saved.chat = BotInfo::saved(kMe);
            out.push_back(saved);
        }
        for (const ChatSummary *row : pinned)
            if (chatTab(row->chat) == tab)
                out.push_back(*row);
        for (const ChatSummary &row : rows) {
            const auto pref = prefs.chats.constFind(row.chat.id);
            if ((pref == prefs.chats.cend() || !pref->pinnedAt) && chatTab(row.chat) == tab)
                out.push_back(row);
        }
        return out;
    }
    TabUnread badge(const std::vector<ChatSummary> &list) const
    {
        std::vector<const ChatSummary *> shown;
        shown.reserve(list.size());
        for (const ChatSummary &row : list)
            shown.push_back(&row);
        return tabUnread(shown, unread, [this](qint64 id) { return prefs.chats.value(id).mute == "always"; });
    }
    void change()
    {
        const int at = int(next % kChats);
        rows[size_t(at)] = makeRow(at, ++next);
        for (int r = 0; r < kReads; ++r) {
            const std::vector<ChatSummary> bot = section(HomeTab::bot);
            const std::vector<ChatSummary> people = section(HomeTab::people);
            seen += qint64(bot.size() + people.size());
            seen += badge(bot).count + badge(people).count;
            seen += folderBadges(HomeTab::bot, bot) + folderBadges(HomeTab::people, people);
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
    doz::bench::ratioGoal("chatlist_state_vs_plain", recorder.perIteration["BM_ChatListStateChange"],
                          recorder.perIteration["BM_PlainChange"], 3);
    std::printf("p99: chatlist_state %.3f ms, plain %.3f ms per change\n", stateP99, plainP99);
    return 0;
}
