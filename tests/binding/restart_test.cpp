// End to end: a signed-in session's chats and newest messages, its folders and its chats' pins come
// back from the device store on the next start, before the server answers anything.

#include "binding/binding_fixture.h"

#include "store/device_store.h"
#include "support/stand_in_accounts.h"
#include "pins/pins.h"
#include "state/chats_state.h"
#include "state/folder_state.h"
#include "state/origins_state.h"
#include "state/session_state.h"
#include "state/store_binding.h"

#include <QJsonArray>
#include <QTemporaryDir>

namespace doz::test {
namespace {

TEST(Restart, ChatsAndNewestMessagesComeFromTheStoreOffline)
{
    QTemporaryDir root;
    TestKeyring local; // the device's secure store, kept across both runs
    // Held by pointer so that the server can be torn down in the middle of the test. The origin is
    // copied out as a string because the second run still needs the address, and accounts refers
    // to the server, so it must not be used after the reset.
    auto stand = std::make_unique<StandIn>();
    StandInAccounts accounts(*stand);
    const QString origin = stand->origin();
    qint64 userId = 0;
    {
        Api api{QUrl(origin)};
        AppState state(&api, &local, nullptr);
        // Both runs must point their stores at the same folder, and do so before signing in or
        // booting, or the second would start from an empty store.
        state.storeBinding()._useStores(std::make_unique<store::IsolateDeviceStore>(root.path()),
                                        std::make_unique<FileChatCache>(root.path()));
        signInTestState(state, accounts, QStringLiteral("an"), QStringLiteral("secret"));
        userId = state.user()->id;
        // Signing in doesn't wait for the store. Nothing is recorded below until it is on and has
        // booted.
        ASSERT_TRUE(spinUntil([&] { return state.storeBinding()._storeOn() && state.storeBinding().booted(); }));
        // The live socket's first up refetches the list of an origin without difference: let it
        // end before the list below.
        ASSERT_TRUE(spinUntil([&] { return state.origins().socketUp(); }));
        for (int i = 0; i < 5; ++i)
            spinOnce();

        // The chat list arrives, then the newest page of one chat.
        const QList<ChatSummary> rows{summary(5, message(5, 3)), summary(6, message(6, 7))};
        QJsonArray chats;
        for (const ChatSummary &row : rows)
            chats.append(row.toJson());
        stand->replace("GET", QStringLiteral("/api/v1/chats")).json(200, QJsonObject{{"chats", chats}});
        await(state.chatsState().refreshChats());
        ASSERT_EQ(state.chatsState().chats().size(), 2);
        // Both chats are listed by the own origin, written as the empty string.
        std::map<qint64, QSet<QString>> listed{{5, {QString()}}, {6, {QString()}}};
        state.storeBinding()._storeLists({{QString(), ChatList{state.chatsState().chats(), std::nullopt}}}, listed, {},
                                         true, state.chatsState().chats());
        // Ask, store, settle: the same order a real page load keeps. Message 4 is pending, so of
        // the four messages handed over only 1, 2 and 3 may come back after the restart.
        const qint64 asked = state.storeBinding().recorder().ask();
        state.storeBinding()._storePage(5, QString(), store::PageKind::newest, asked, state.guard(),
                                        {message(5, 1), message(5, 2), message(5, 3), message(5, 4, true)}, false,
                                        false, {}, {}, true, state.chatsState().chats()[0], true);
        state.storeBinding().recorder().settle(asked);
        // The flush is awaited while state is still alive, since the block's end destroys it along
        // with its stores. Only then may the second run open the same files.
        await(state.storeBinding()._flushNow()); // the window goes away: flushed at once
    }

    stand.reset(); // offline from here: nothing answers on the origin
    Api api{QUrl(origin)};
    AppState state(&api, &local, nullptr);
    state.storeBinding()._useStores(std::make_unique<store::IsolateDeviceStore>(root.path()),
                                    std::make_unique<FileChatCache>(root.path()));
    QList<qint64> shownFirst;
    // Connected before boot() so that no change is missed. It keeps the first list seen once
    // booting is over and ignores later ones, which proves the chats appear straight away and not
    // after some further update.
    QObject::connect(&state, &AppState::changed, &state, [&] {
        if (shownFirst.isEmpty() && !state.session().booting)
            for (const ChatSummary &row : state.chatsState().chats())
                shownFirst << row.chat.id;
    });
    await(state.session().boot(), 20000);
    // The server listed 5 before 6, so this order comes from sorting, not from the answer.
    EXPECT_EQ(shownFirst, (QList<qint64>{6, 5})) << "newest first, shown by the first change";
    ASSERT_TRUE(state.user());
    EXPECT_EQ(state.user()->id, userId);
    EXPECT_TRUE(state.storeBinding().booted());
    // The window of chat 5 is filled without any call to open the chat: booting alone brings its
    // messages back.
    QList<qint64> ids;
    for (const ChatMessage &m : state.chatsState().window(5))
        ids << m.id;
    EXPECT_EQ(ids, (QList<qint64>{1, 2, 3})) << "the pending message never reached the store";
}

// Works like the test above, with one difference: nothing is handed to the store binding by hand.
// Folders and pins go through their ordinary loaders, so the test also covers that loading them is
// enough to have them stored. The first run's snapshots are then compared with what the second run
// shows at its first change.
TEST(Restart, FoldersAndPinsComeFromTheStoreOffline)
{
    QTemporaryDir root;
    TestKeyring local;
    auto stand = std::make_unique<StandIn>();
    StandInAccounts accounts(*stand);
    const QString origin = stand->origin();
    const QJsonObject folders{
        {"version", 4},
        {"folders",
         QJsonArray{QJsonObject{{"id", 11}, {"title", "Công việc"}, {"emoji", "💼"}, {"chats", QJsonArray{5}}},
                    QJsonObject{{"id", 12}, {"title", "Gia đình"}, {"emoji", "🏠"}, {"chats", QJsonArray{6}}}}}};
    // The second pin leaves out remember, preview and kind, so a pin with missing fields has to
    // survive storing and reading back as well.
    const QJsonObject pins{{"total", 2},
                           {"etag", "e2"},
                           {"remember", QJsonObject{{"count", 1}, {"chars", 12}}},
                           {"pins", QJsonArray{QJsonObject{{"message_id", 3},
                                                           {"pinned_at", 1700000000.0},
                                                           {"remember", true},
                                                           {"preview", "Lịch họp"},
                                                           {"kind", "text"}},
                                               QJsonObject{{"message_id", 2}, {"pinned_at", 1700000001.0}}}}};
    // Declared outside the block because they are copies that must outlive the first run's state.
    FolderSnapshot keptFolders;
    PinSnapshot keptPins;
    {
        Api api{QUrl(origin)};
        AppState state(&api, &local, nullptr);
        state.storeBinding()._useStores(std::make_unique<store::IsolateDeviceStore>(root.path()),
                                        std::make_unique<FileChatCache>(root.path()));
        signInTestState(state, accounts, QStringLiteral("an"), QStringLiteral("secret"));
        ASSERT_TRUE(spinUntil([&] { return state.storeBinding()._storeOn() && state.storeBinding().booted(); }));
        ASSERT_TRUE(spinUntil([&] { return state.origins().socketUp(); }));
        for (int i = 0; i < 5; ++i)
            spinOnce();
        const QList<ChatSummary> rows{summary(5, message(5, 3)), summary(6, message(6, 7))};
        QJsonArray chats;
        for (const ChatSummary &row : rows)
            chats.append(row.toJson());
        stand->replace("GET", QStringLiteral("/api/v1/chats")).json(200, QJsonObject{{"chats", chats}});
        stand->replace("GET", QStringLiteral("/api/v1/folders")).json(200, folders);
        stand->replace("GET", QStringLiteral("/api/v1/chats/5/pinbar")).json(200, QJsonObject{{"pins", pins}});
        await(state.chatsState().refreshChats());
        await(state.chatFolders().loadFolders());
        await(state.chatsState().loadPinBar(5));
        keptFolders = state.chatFolders().folderSnap();
        // The sizes are checked before the restart; otherwise two empty snapshots would compare
        // equal below and the test would prove nothing.
        ASSERT_EQ(keptFolders.folders.size(), 2);
        ASSERT_TRUE(state.chatsState().pinSnapshot(5));
        keptPins = *state.chatsState().pinSnapshot(5);
        ASSERT_EQ(keptPins.pins.size(), 2);
        // Last chance to write: the state and its stores go away at the next brace.
        await(state.storeBinding()._flushNow());
    }

    stand.reset(); // offline from here
    Api api{QUrl(origin)};
    AppState state(&api, &local, nullptr);
    state.storeBinding()._useStores(std::make_unique<store::IsolateDeviceStore>(root.path()),
                                    std::make_unique<FileChatCache>(root.path()));
    // An optional keeps "no change was seen" apart from "a change came with nothing in it".
    std::optional<FolderSnapshot> shownFolders;
    std::optional<PinSnapshot> shownPins;
    QObject::connect(&state, &AppState::changed, &state, [&] {
        // Folders and pins are taken at the same moment, the first change after booting. Missing
        // pins become an empty snapshot here, so they fail the comparison below instead of leaving
        // shownPins unset.
        if (!shownFolders && !state.session().booting) {
            shownFolders = state.chatFolders().folderSnap();
            shownPins = state.chatsState().pinSnapshot(5).value_or(PinSnapshot::empty());
        }
    });
    await(state.session().boot(), 20000);
    ASSERT_TRUE(state.storeBinding().booted());
    ASSERT_TRUE(shownFolders);
    EXPECT_EQ(*shownFolders, keptFolders) << "the folder rail shows with the first change";
    EXPECT_EQ(*shownPins, keptPins) << "the pin bar of chat 5 shows its pins";
    // Pins that were never loaded must stay unknown, which differs from a chat known to have no
    // pins.
    EXPECT_FALSE(state.chatsState().pinSnapshot(6)) << "a chat whose pins were never loaded has none";
    // Guards the meaning of the test: the folders are on screen, yet the state doesn't count them
    // as received from the server.
    EXPECT_FALSE(state.chatFolders().foldersTaken()) << "nothing came from the server";
}

} // namespace
} // namespace doz::test
