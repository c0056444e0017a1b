// A message the server pushes on the live socket, through the real socket, dispatch and merge.

#include "live_fixture.h"

#include "session/session_fixture.h"
#include "state/origins_state.h"
#include "support/stand_in_sync.h"

#include <variant>

namespace doz::test {

namespace {

// Uses the session fixture's server instead of LiveTest's closed origin, with a store that lets
// the recorder collect real operations.
class LiveSocketTest : public SessionTest {
protected:
    LiveSocketTest()
    {
        auto device = std::make_unique<FakeDeviceStore>();
        state->storeBinding()._useStores(std::move(device), std::make_unique<MemoryChatCache>());
    }
};

} // namespace

TEST_F(LiveSocketTest, AStandInMessageLandsInTheWindowAndTheRowWithOneChangeAndOneStorePut)
{
    signInTestState(*state, accounts, "alice", "password-a");
    // Two waits are needed: the server sees the connection first, and the state counts the socket
    // as up only later.
    ASSERT_TRUE(server.ws().waitForConnections(1));
    ASSERT_TRUE(spinUntil([&] { return state->origins().socketUp(); }));
    // The socket's first catch-up and the loads it starts (folders, preferences, missed calls)
    // answer in no set order: let them all land before counting.
    int settling = 0;
    const auto counting = QObject::connect(state.get(), &AppState::changed, [&settling] { ++settling; });
    ASSERT_TRUE(spinUntil([&] { return !state->sync()._syncFor(QString()).running(); }));
    // Ends once no further change has come for 300 ms; only then do the exact counts below belong
    // to the pushed message.
    ASSERT_TRUE(spinUntilQuiet([&] { return settling; }, 300));
    QObject::disconnect(counting);
    // Chat 100 is put second, behind 101, so its move to the top can be seen.
    ChatSummary row = chatRow(100, "Helper");
    row.lastMessage = liveMessage(100, 1);
    state->chatsState().learnPartner(row.chat);
    state->chatsState().setChats({chatRow(101, "Other"), row});
    // Must match the epoch and position given to StandInSync below; the push then follows directly
    // and takes the mark from 10 to 11.
    state->sync()._syncFor(QString()).took(SyncMark{"e", 10});
    // Work queued by the set-up gets a few turns to finish, and take() then empties the recorder,
    // so the puts counted at the end are the message's alone.
    for (int i = 0; i < 5; ++i)
        spinOnce();
    (void)state->storeBinding().recorder().take(state->generation());

    int changes = 0;
    QObject::connect(state.get(), &AppState::changed, [&changes] { ++changes; });
    QList<qint64> added;
    QList<qint64> summaries;
    QObject::connect(&state->chatsState(), &ChatsState::messagesChanged,
                     [&added](qint64 chat, const MessageChange &change) {
                         if (change.kind == MessageChange::Kind::added)
                             added.append(chat);
                     });
    QObject::connect(&state->chatsState(), &ChatsState::summaryChanged,
                     [&summaries](qint64 chat) { summaries.append(chat); });
    StandInSync live(server, "e", 10);
    live.pushMessage(100, 7, "xin chào", true, 1);
    ASSERT_TRUE(spinUntil([&] { return state->chatsState().hasWindow(100); }));
    // The window exists as soon as the message is merged; the extra turns give a surplus signal or
    // a second put time to show.
    for (int i = 0; i < 5; ++i)
        spinOnce();

    // Asserted, since first() below needs a message in the window.
    ASSERT_EQ(state->chatsState().window(100).size(), 1);
    EXPECT_EQ(state->chatsState().window(100).first().text, "xin chào");
    EXPECT_EQ(state->chatsState().chats().first().chat.id, 100);
    EXPECT_EQ(state->chatsState().chats().first().lastMessage->id, 7);
    EXPECT_EQ(state->chatsState().unread(100), 1);
    EXPECT_EQ(state->sync()._syncFor(QString()).mark()->pts, 11);
    // The message tells its chat's messages and row, and no coarse change.
    EXPECT_EQ(added, QList<qint64>{100});
    EXPECT_EQ(summaries, QList<qint64>{100});
    EXPECT_EQ(changes, 0);
    int puts = 0;
    // Takes what was recorded since the emptying above. Other kinds of operation may be in the
    // batch, so only PutOp is counted.
    auto batch = state->storeBinding().recorder().take(state->generation());
    ASSERT_TRUE(batch);
    for (const auto &op : batch->ops)
        if (std::holds_alternative<store::PutOp>(op))
            ++puts;
    EXPECT_EQ(puts, 1);
}

} // namespace doz::test
