#include "people_fixture.h"

#include "api/api_exception.h"
#include "state/session_state.h"

using namespace doz;
using namespace doz::test;

namespace {

constexpr qint64 kBot = 100;
const qint64 kGroup = -kGroupIdBase - 3;

// The sender is set by hand because the clean-up of a group window goes by who wrote a message,
// not by the chat it is in.
ChatMessage from(qint64 chat, qint64 id, qint64 sender)
{
    ChatMessage message = chatMessage(chat, id);
    message.from = MessageSender{.id = sender};
    return message;
}

class BlocksTest : public PeopleTest {
protected:
    BlocksTest()
    {
        people.addBot(QJsonObject{{"id", kBot}, {"username", "helper"}, {"name", "Helper"}});
        sync.putChat(QJsonObject{{"bot", QJsonObject{{"id", kBot}, {"username", "helper"}}},
                                 {"last_message", historyMessage(kBot, 9)},
                                 {"unread", 3}});
        sync.putChat(QJsonObject{{"group", QJsonObject{{"id", kGroup}, {"title", "Nhóm"}}},
                                 {"last_message", historyMessage(kGroup, 4)}});
    }
    bool listed(qint64 chat) const
    {
        for (const ChatSummary &row : state->chatsState().chats())
            if (row.chat.id == chat)
                return true;
        return false;
    }
    QList<qint64> windowOf(qint64 chat) const { return windowIds(chat); }
};

} // namespace

TEST_F(BlocksTest, BlockingABotTakesItsChatAndCountAwayForGood)
{
    signIn();
    ASSERT_TRUE(listed(kBot));
    ASSERT_EQ(chats().unread(kBot), 3);
    const int shown = state->session().shownUnread;
    // A chat-list answer with the bot in it is on its way.
    QJsonArray rows{sync.row(kBot), sync.row(kChat)};
    // The answer is built now, with the bot still in its rows, and held until release(). By the
    // time it is delivered the block has made it stale.
    server.replace("GET", "/api/v1/chats").stall(Reply::json(200, QJsonObject{{"chats", rows}}));
    server.clearRequests();
    // Not awaited here: the refresh has to stay open across the whole block.
    auto refresh = chats().refreshChats();
    // Without this wait the request might leave after the block, and the late answer would no
    // longer be the case under test.
    ASSERT_TRUE(server.waitForRequests("GET", "/api/v1/chats", 1));
    sync.serve();
    takeOps();

    await(blocks().block(kBot));
    EXPECT_TRUE(blocks().isBlocked(kBot));
    EXPECT_FALSE(listed(kBot));
    EXPECT_EQ(chats().unread(kBot), 0);
    // The total falls by exactly the 3 unread of the removed chat; the counts of the other chats
    // stay in it.
    EXPECT_EQ(state->session().shownUnread, shown - 3);
    const QStringList ops = takeOps();
    EXPECT_EQ(ops.count("BlockOp"), 1);
    EXPECT_EQ(ops.count("DropChatOp"), 1);

    server.release();
    // The overtaken refresh may finish or throw. Either is accepted, since only the list it leaves
    // behind matters.
    try {
        await(std::move(refresh));
    } catch (const std::exception &) {
    }
    settle();
    EXPECT_FALSE(listed(kBot));
}

TEST_F(BlocksTest, BlockingAPersonKeepsTheirChatAndTakesTheirMessagesOutOfOtherWindows)
{
    signIn();
    // One message from the person to be blocked and one from sender 9, so the clean-up must leave
    // just id 2.
    chats().putWindow(kGroup, {from(kGroup, 1, kPerson), from(kGroup, 2, 9)}, true);
    chats().putWindow(me(), {from(me(), 5, kPerson), from(me(), 6, me())}, true); // Saved
    // The person's own chat is the exception: message 1 has the blocked sender and still stays in
    // its window.
    chats().putWindow(kPerson, {from(kPerson, 1, kPerson)}, true);
    takeOps();

    await(blocks().block(kPerson));
    EXPECT_TRUE(listed(kPerson));
    EXPECT_EQ(windowOf(kGroup), QList<qint64>{2});
    EXPECT_EQ(windowOf(me()), QList<qint64>{6});
    EXPECT_EQ(windowOf(kPerson), QList<qint64>{1});
    const QStringList ops = takeOps();
    EXPECT_EQ(ops.count("BlockOp"), 1);
    EXPECT_EQ(ops.count("DropChatOp"), 0);
}

TEST_F(BlocksTest, TheSameListAgainQueuesNothingButCleansAgain)
{
    signIn();
    await(blocks().block(kBot));
    takeOps();
    // A refresh brought the row back and the bot wrote in a group.
    ChatSummary row;
    row.chat.id = kBot;
    // Appends the bot's row to a copy of the list and sets it directly, which puts back what the
    // block had removed.
    chats().setChats(QList<ChatSummary>(chats().chats()) << row);
    chats().putWindow(kGroup, {from(kGroup, 1, kBot), from(kGroup, 2, 9)}, true);

    // The event repeats the list already in force. No op may be queued for it, yet the row and the
    // bot's message 1 must go, so the clean-up cannot depend on the list having changed.
    state->live().onEvent(QJsonObject{{"type", "blocks"}, {"blocks", people.blocks()}});
    EXPECT_EQ(takeOps(), QStringList());
    EXPECT_FALSE(listed(kBot));
    EXPECT_EQ(windowOf(kGroup), QList<qint64>{2});
}

TEST_F(BlocksTest, UnblockingWipesTheStoredGroupsAndFetchesTheListsAgain)
{
    signIn();
    await(state->storeBinding()._flushNow());
    await(blocks().block(kBot));
    takeOps();
    server.clearRequests();

    await(blocks().unblock(kBot));
    EXPECT_FALSE(blocks().isBlocked(kBot));
    EXPECT_TRUE(takeOps().contains("WipeChatOp"));
    EXPECT_EQ(requests("GET", "/api/v1/chats"), 1);

    // The unblock took place even when the lists cannot be fetched after it.
    await(blocks().block(kBot));
    // The unblock request itself still succeeds; only the list fetch that follows gets the 500,
    // and that error must not reach the caller.
    server.replace("GET", "/api/v1/chats").json(500, QJsonObject{{"error", "Lỗi"}});
    EXPECT_NO_THROW(await(blocks().unblock(kBot)));
    EXPECT_FALSE(blocks().isBlocked(kBot));

    // A refused change reaches the caller and changes nothing.
    server.on("PUT", "/api/v1/blocks/100").json(403, QJsonObject{{"error", "Không được."}});
    EXPECT_THROW(await(blocks().block(kBot)), ApiException);
    EXPECT_FALSE(blocks().isBlocked(kBot));
}

TEST_F(BlocksTest, NobodyIsBlockedUntilTheFirstLoadAnswers)
{
    people.setBlocked({kBot});
    // signIn() has to return while this answer is held, so it must not wait for the block list.
    // Until the release, isBlocked() says false even for an account the server has blocked.
    server.replace("GET", "/api/v1/blocks").stall(Reply::json(200, QJsonObject{{"blocks", people.blocks()}}));
    signIn();
    EXPECT_FALSE(blocks().isBlocked(kBot));
    server.release();
    waitFor([&] { return blocks().isBlocked(kBot); });
    EXPECT_TRUE(listed(kBot)); // the load puts the list in place without the clean-up
}

TEST_F(BlocksTest, AReportWithoutAMessageSendsZero)
{
    signIn();
    // Only the account is given, so chat and message go out as 0 instead of being left out. The
    // note keeps its two leading spaces, unlike an alias in renameContact(), which is trimmed.
    await(blocks().report({.accountId = kPerson}, "  ghi chú", "spam"));
    ASSERT_EQ(people.reports().size(), 1);
    EXPECT_EQ(
        people.reports().first(),
        QJsonObject(
            {{"reason", "spam"}, {"chat_id", 0}, {"message_id", 0}, {"account_id", kPerson}, {"note", "  ghi chú"}}));
}
