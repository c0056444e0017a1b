// Paging a chat's history: older and newer pages, windows around a message, trimming.

#include "history/history_fixture.h"

#include "api/api_exception.h"

namespace doz::test {
namespace {

// Moves the window of chat 5 with older, newer and around loads, then reads the result from the
// window's ids, the flags of its two ends and the count of history requests, which tells a store
// answer from a server one. The history route is stalled, reset or failed so that loads overlap
// trims or each other. A window opened around an old message is detached: live messages stay out
// of it until a page reaches the newest one.
TEST_F(HistoryTest, OlderPagesComeFromTheStoreFirstAndWaitOfflineForTheConnection)
{
    signIn();
    openAndStore();                  // 71..120
    await(chats().loadOlder(kChat)); // 21..70 from the server, recorded
    await(state->storeBinding()._flushNow());
    EXPECT_EQ(windowIds().first(), 21);
    // Drops 21..70 from the window but not from the device store, so the next older page can be
    // answered without the server.
    chats().trimHistory(kChat, 50);
    ASSERT_EQ(windowIds().first(), 71);

    server.clearRequests();
    await(chats().loadOlder(kChat));
    EXPECT_EQ(historyRequests(), 0) << "the store answered";
    EXPECT_EQ(windowIds().first(), 21);

    // Nothing stored before 21: the server is asked and cannot be reached.
    historyRoute().handle(history.handler(), Fault::Reset);
    await(chats().loadOlder(kChat)); // no failure
    EXPECT_TRUE(chats().olderOffline(kChat));
    EXPECT_EQ(windowIds().first(), 21);

    restoreHistory();
    // The retry is not awaited here, so the test spins until messages 1..20 have arrived.
    chats()._retryOlder();
    ASSERT_TRUE(spinUntil([&] { return windowIds().first() == 1; }));
    EXPECT_FALSE(chats().olderOffline(kChat));
    EXPECT_TRUE(chats().isAtStart(kChat)) << "twenty messages: nothing older";
}

TEST_F(HistoryTest, AnOlderPageFailureOtherThanTheConnectionIsThrown)
{
    signIn();
    await(chats().openChat(kChat, true));
    // An answered 500 is not a lost connection: the caller gets the exception, and the chat is not
    // marked as waiting offline.
    historyRoute().json(500, QJsonObject{{"error", "down"}});
    EXPECT_THROW(await(chats().loadOlder(kChat)), ApiException);
    EXPECT_FALSE(chats().olderOffline(kChat));
}

TEST_F(HistoryTest, AnOlderPageForAWindowReplacedMeanwhileTakesNothing)
{
    signIn();
    await(chats().openChat(kChat, true));
    historyRoute().handle(history.handler(), Fault::StallBeforeHeaders);
    auto loading = chats().loadOlder(kChat);
    // The first request was the open's, the second is the older page. The trim must come after it
    // has reached the server, or there would be no page under way to discard.
    ASSERT_TRUE(server.waitForRequests("GET", StandInHistory::path(kChat), 2));
    chats().trimHistory(kChat, 10); // a new list: 111..120
    server.release();
    await(std::move(loading));
    // The page asked for ended just before 71. Putting it in front of 111 would leave a hole at
    // 71..110.
    EXPECT_EQ(windowIds().first(), 111);
    EXPECT_EQ(windowIds().size(), 10);
}

TEST_F(HistoryTest, NewerPagesPauseTwoSecondsAfterAFailure)
{
    signIn();
    ASSERT_TRUE(await(chats().openAround(kChat, 30))); // 5..54, detached
    historyRoute().json(500, QJsonObject{{"error", "down"}});
    const int before = historyRequests();
    await(chats().loadNewer(kChat)); // a server failure ends without error
    ASSERT_EQ(historyRequests(), before + 1);
    restoreHistory();

    // The pause is measured to the millisecond: at 1999 ms the load returns without a request, at
    // 2000 ms it asks again.
    clock.advance(1999);
    await(chats().loadNewer(kChat));
    EXPECT_EQ(historyRequests(), before + 1);
    clock.advance(1);
    await(chats().loadNewer(kChat));
    EXPECT_EQ(historyRequests(), before + 2);
    const RecordedRequest last = server.requests("GET", StandInHistory::path(kChat)).last();
    // The page is anchored on the window's newest message, 54, so it overlaps what is held and
    // shows whether the anchor still exists.
    EXPECT_EQ(last.queryItem("around"), "54");
    EXPECT_EQ(last.queryItem("limit"), "100");
    EXPECT_EQ(windowIds().last(), 103) << "the hundred around 54 end at 103";
    EXPECT_TRUE(chats().hasNewer(kChat));
}

TEST_F(HistoryTest, NewerPagesKeepStagedMessagesLastAndReloadWhenTheAnchorIsGone)
{
    signIn();
    ASSERT_TRUE(await(chats().openAround(kChat, 30)));
    // A staged message has id 0 and no place in the server's order, so the next page must be
    // anchored on the newest confirmed message instead.
    ChatMessage staged = chatMessage(kChat, 0);
    staged.pending = true;
    chats()._upsert(staged);

    await(chats().loadNewer(kChat)); // 55..103, more remain
    QList<qint64> ids = windowIds();
    EXPECT_EQ(ids.last(), 0) << "the staged message";
    EXPECT_EQ(ids.at(ids.size() - 2), 103);

    // 103 is now the window's newest confirmed message and so the next anchor. With it gone from
    // the server, the page cannot be joined on, and the newest page is loaded instead.
    history.remove(kChat, 103);
    seams(*state).chats.steps.clear();
    await(chats().loadNewer(kChat));
    EXPECT_TRUE(seams(*state).chats.steps.contains("openChat 5 reload"));
    EXPECT_FALSE(chats().hasNewer(kChat));
    EXPECT_EQ(windowIds().last(), 120);
    EXPECT_FALSE(windowIds().contains(103));
}

TEST_F(HistoryTest, AStoreAnsweredNewerPageKeepsALiveMessageTheStoreHasNotCaughtUpWith)
{
    signIn();
    openAndStore();                  // 71..120
    await(chats().loadOlder(kChat)); // 21..70
    await(state->storeBinding()._flushNow());
    ASSERT_TRUE(await(chats().openAround(kChat, 40))); // from the store: 15.. is not stored, 21..65
    ASSERT_TRUE(chats().hasNewer(kChat));
    const int before = historyRequests();

    chats()._upsert(chatMessage(kChat, 121)); // kept out, not yet in the store
    clock.advance(500);
    await(chats().loadNewer(kChat));
    EXPECT_EQ(historyRequests(), before) << "the store answered";
    // The stored page ends at 120. Clearing the newer flag without adding 121 would leave a window
    // that claims to be complete but lacks a message.
    EXPECT_EQ(windowIds().last(), 121);
    EXPECT_FALSE(chats().hasNewer(kChat));
}

TEST_F(HistoryTest, AStoreAnsweredWindowAroundAMessageAtTheHeadKeepsALiveMessage)
{
    signIn();
    openAndStore();                                    // 71..120, the stored head is live
    ASSERT_TRUE(await(chats().openAround(kChat, 30))); // from the server: detached
    chats()._upsert(chatMessage(kChat, 121));          // kept out, not yet in the store
    clock.advance(500);
    const int before = historyRequests();
    // Message 100 lies within the stored 71..120 and its page runs up to the stored head, so the
    // window is no longer detached and has to take in 121.
    ASSERT_TRUE(await(chats().openAround(kChat, 100)));
    EXPECT_EQ(historyRequests(), before) << "the store answered";
    EXPECT_EQ(windowIds().last(), 121);
    EXPECT_FALSE(chats().hasNewer(kChat));
}

TEST_F(HistoryTest, AroundAGoneMessageIsFalseAndTheLaterOfTwoRequestsWins)
{
    signIn();
    seams(*state).chats.steps.clear();
    // The seeded history ends at 120, so 500 does not exist. This still costs one history request,
    // which the counts awaited below include.
    EXPECT_FALSE(await(chats().openAround(kChat, 500)));
    settle();
    EXPECT_TRUE(seams(*state).chats.steps.contains("loadPinBar 5"));

    // Two at once: the earlier answer applies nothing.
    historyRoute().handle(history.handler(), Fault::StallBeforeHeaders);
    auto first = chats().openAround(kChat, 30);
    auto second = chats().openAround(kChat, 90);
    ASSERT_TRUE(server.waitForRequests("GET", StandInHistory::path(kChat), 3));
    server.release();
    // The overtaken call also returns true, so true does not prove that its own window is the one
    // shown.
    EXPECT_TRUE(await(std::move(first)));
    EXPECT_TRUE(await(std::move(second)));
    EXPECT_TRUE(windowIds().contains(90));
    EXPECT_FALSE(windowIds().contains(30));

    // The later one fails: the earlier one still applies.
    historyRoute().handle(history.handler(), Fault::StallBeforeHeaders).json(500, QJsonObject{{"error", "down"}});
    auto earlier = chats().openAround(kChat, 30);
    // Without this wait the later call could reach the server first and take the stalled answer
    // meant for the earlier one.
    ASSERT_TRUE(server.waitForRequests("GET", StandInHistory::path(kChat), 4));
    EXPECT_THROW(await(chats().openAround(kChat, 60)), ApiException);
    server.release();
    EXPECT_TRUE(await(std::move(earlier)));
    EXPECT_TRUE(windowIds().contains(30));
}

TEST_F(HistoryTest, TrimmingKeepsTheNewestMessages)
{
    signIn();
    // With 121 messages the trim drops message 1, so the window no longer reaches the start. With
    // 120 nothing goes and the flag stays.
    const struct {
        qint64 count;
        QList<qint64> ends;
        bool atStart;
    } cases[] = {{121, {2, 121}, false}, {120, {1, 120}, true}};
    for (const auto &c : cases) {
        QList<ChatMessage> window;
        for (qint64 id = 1; id <= c.count; ++id)
            window.append(chatMessage(kChat, id));
        chats().putWindow(kChat, window, true);
        chats().trimHistory(kChat, 120);
        const QList<qint64> ids = windowIds();
        EXPECT_EQ(ids.size(), std::min<qint64>(c.count, 120));
        EXPECT_EQ((QList<qint64>{ids.first(), ids.last()}), c.ends);
        EXPECT_EQ(chats().isAtStart(kChat), c.atStart) << c.count;
    }
}

TEST_F(HistoryTest, TrimmingTheNewestEndKeepsTheOldestAndNewerPagesBringTheRestBack)
{
    signIn();
    QList<ChatMessage> window;
    for (qint64 id = 1; id <= 120; ++id)
        window.append(chatMessage(kChat, id));
    ChatMessage staged = chatMessage(kChat, 0);
    staged.pending = true;
    window.append(staged);
    chats().putWindow(kChat, window, true);

    chats().trimNewest(kChat, 120); // no more confirmed messages than that: nothing goes
    // 120 confirmed messages plus the staged one, which does not count towards the limit.
    EXPECT_EQ(windowIds().size(), 121);
    EXPECT_FALSE(chats().hasNewer(kChat));

    chats().trimNewest(kChat, 40);
    QList<qint64> ids = windowIds();
    EXPECT_EQ((QList<qint64>{ids.first(), ids.at(ids.size() - 2), ids.last(), qint64(ids.size())}),
              (QList<qint64>{1, 40, 0, 41}))
        << "the oldest forty and the staged message";
    // Dropping 41..120 opens the newer end only; message 1 is still held, so the start flag must
    // survive.
    EXPECT_TRUE(chats().hasNewer(kChat));
    EXPECT_TRUE(chats().isAtStart(kChat));

    await(chats().loadNewer(kChat));
    ids = windowIds();
    EXPECT_EQ(ids.last(), 0);
    // Only 39 messages come before 40, so the page makes up its hundred on the newer side, 1..100.
    // Around 54 it ended 49 past the anchor.
    EXPECT_EQ(ids.at(ids.size() - 2), 100) << "the hundred around 40 reach 100";
}

} // namespace
} // namespace doz::test
