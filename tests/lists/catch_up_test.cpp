// Catching up with the own origin through the real socket, sync and difference pages: gaps,
// duplicates, a new epoch, a page cut mid-body and a page that does not parse.

#include "lists_fixture.h"

namespace doz::test {

namespace {

// Ids from first to last, both included; the last id comes first in the argument list because most
// callers start at 1.
QList<qint64> upTo(qint64 last, qint64 first = 1)
{
    QList<qint64> ids;
    for (qint64 id = first; id <= last; ++id)
        ids << id;
    return ids;
}

// Message ids and pts run side by side here: the mark starts at 0 and the pushes are numbered from
// 1, so a mark of 13 means that messages 1 to 13 are in without a gap.
class CatchUpTest : public ListsTest {
protected:
    static constexpr qint64 kChat = 100;

    // Signed in with one bot chat and the own socket up.
    void ready()
    {
        // The row is put in place before signing in, so that the chat exists by the time the first
        // list is asked for.
        own.putChat(botRow(kChat));
        signIn();
        ASSERT_TRUE(server.ws().waitForConnections(1));
        // The server seeing a connection is not enough; the client must hold its socket for up as
        // well before a test starts pushing.
        ASSERT_TRUE(spinUntil([&] { return origins().socketUp(); }));
        ASSERT_EQ(syncOf(QString()).mark(), (SyncMark{"e", 0}));
    }
    void push(qint64 id, StandInSync::Fault fault = StandInSync::none)
    {
        own.pushMessage(kChat, id, QStringLiteral("m%1").arg(id), true, std::nullopt, fault);
    }
    // Running total since the start of the test, not since the last call.
    int differences() { return asked(server, "/api/v1/chats/difference"); }
};

} // namespace

TEST_F(CatchUpTest, GapsAndDuplicatesEndInOneDifferenceAndEveryMessageOnce)
{
    ready();
    for (qint64 id = 1; id <= 10; ++id)
        push(id);
    ASSERT_TRUE(spinUntil([&] { return syncOf(QString()).mark()->pts == 10; }));
    // 11 and 12 are held back, so 13 arrives over a gap. They are then sent in reverse order,
    // which closes the gap and brings the mark to 13 without a request.
    push(11, StandInSync::withhold);
    push(12, StandInSync::withhold);
    push(13);
    server.ws().broadcastJson(own.withheld()[1]);
    server.ws().broadcastJson(own.withheld()[0]);
    // 14 is never sent over the socket, so it can come in just through a difference.
    push(14, StandInSync::withhold);
    for (qint64 id = 15; id <= 20; ++id)
        push(id, id == 17 ? StandInSync::duplicate : StandInSync::none);
    // 19 is 20 messages less the missing 14: messages beyond the gap show at once, while the mark
    // waits at 13.
    ASSERT_TRUE(spinUntil([&] { return windowIds(kChat).size() == 19; }));
    settle();
    EXPECT_EQ(syncOf(QString()).mark()->pts, 13);
    clock.advance(399);
    // The gap gets 400 on the manual clock to close by itself. At 399 nothing may have been asked;
    // the single step below sets off the request.
    settle();
    EXPECT_EQ(differences(), 0);

    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return syncOf(QString()).mark()->pts == 20; }));
    settle();
    ASSERT_EQ(differences(), 1);
    // Asks from 13, the end of the unbroken run, although 15 to 20 are already on screen.
    EXPECT_EQ(queryText(server.requests("GET", "/api/v1/chats/difference").first()),
              "epoch=e&pts=13&caps=" + Api::caps());
    EXPECT_EQ(windowIds(kChat), upTo(20));
    ASSERT_TRUE(rowOf(kChat) && rowOf(kChat)->lastMessage);
    EXPECT_EQ(rowOf(kChat)->lastMessage->id, 20);
    EXPECT_EQ(chats().unread(kChat), own.row(kChat).value("unread").toInteger());
    // Neither the doubled 17 nor the messages already shown before the catch-up may count twice.
    EXPECT_EQ(chats().unread(kChat), 20);
    const QMap<qint64, int> puts = putsOf(kChat);
    EXPECT_EQ(puts.keys(), upTo(20));
    EXPECT_EQ(std::count(puts.cbegin(), puts.cend(), 1), 20) << "one store put per message";
    EXPECT_EQ(syncOf(QString()).mark(), (SyncMark{"e", 20}));
}

TEST_F(CatchUpTest, ANewEpochRefetchesTheListOnceAndJudgesLaterFramesByIt)
{
    ready();
    push(1);
    ASSERT_TRUE(spinUntil([&] { return syncOf(QString()).mark()->pts == 1; }));
    // Signing in has already fetched the list, so the later check is against this count plus one.
    const int lists = asked(server, "/api/v1/chats");
    // The new epoch starts at pts 3, so the next push must be 4 to follow on without a gap.
    own.newEpoch("f", 3);
    own.hello();
    ASSERT_TRUE(spinUntil([&] { return syncOf(QString()).mark() == SyncMark{"f", 3}; }));
    settle();
    EXPECT_EQ(differences(), 1) << "the difference from the old epoch answered reset";
    EXPECT_EQ(asked(server, "/api/v1/chats"), lists + 1);
    const std::optional<store::StoreMark> dropped = state->storeBinding().recorder().fencedMark(QString());
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->epoch, "f");
    EXPECT_EQ(dropped->pts, 3);
    EXPECT_FALSE(syncOf(QString()).owes("difference"));

    push(4);
    ASSERT_TRUE(spinUntil([&] { return syncOf(QString()).mark()->pts == 4; }));
    // Repeats pts 4, which the mark already covers. It must not open a gap or move the mark; that
    // 5 still applies directly shows it was dropped.
    server.ws().broadcastJson(
        QJsonObject{{"type", "message"}, {"pts", 4}, {"pts_count", 1}, {"message", messageJson(kChat, 4)}});
    push(5);
    ASSERT_TRUE(spinUntil([&] { return syncOf(QString()).mark()->pts == 5; }));
    EXPECT_TRUE(syncOf(QString()).gaps().empty());
}

TEST_F(CatchUpTest, APageCutMidBodyIsFetchedAgainFromTheLastAppliedMark)
{
    // Pages of five: from mark 1 the first page brings 2 to 6, and the second, which would start
    // at 7, is the one that is cut.
    own.serve(5);
    own.dropDifferencePage(2);
    ready();
    push(1);
    ASSERT_TRUE(spinUntil([&] { return windowIds(kChat) == QList<qint64>{1}; }));
    for (qint64 id = 2; id <= 16; ++id)
        push(id, StandInSync::withhold);
    own.hello();
    ASSERT_TRUE(spinUntil([&] { return syncOf(QString()).owes("difference"); }));
    settle();
    EXPECT_EQ(differences(), 2);
    EXPECT_EQ(syncOf(QString()).mark(), (SyncMark{"e", 6})) << "page 1 applied, page 2 not";
    EXPECT_EQ(windowIds(kChat), upTo(6));

    // Moves the clock far enough for the retry to run; until then the difference stays owed and
    // the mark stays at 6.
    clock.advance(5'000);
    ASSERT_TRUE(spinUntil([&] { return syncOf(QString()).mark()->pts == 16; }));
    settle();
    const auto asks = server.requests("GET", "/api/v1/chats/difference");
    // Four requests in all: from 1, from 6 and cut, from 6 again, and from 11 for the last five.
    ASSERT_EQ(asks.size(), 4);
    EXPECT_EQ(asks[2].queryItem("pts"), "6") << "the catch-up resumes where page 1 ended";
    EXPECT_FALSE(syncOf(QString()).owes("difference"));
    // The same end as a run without the cut.
    EXPECT_EQ(windowIds(kChat), upTo(16));
    EXPECT_EQ(rowOf(kChat)->lastMessage->id, 16);
    EXPECT_EQ(chats().unread(kChat), 16);
    const QMap<qint64, int> puts = putsOf(kChat);
    EXPECT_EQ(puts.keys(), upTo(16));
    // 2 to 6 were applied before the cut and must not be stored a second time by the retry.
    EXPECT_EQ(std::count(puts.cbegin(), puts.cend(), 1), 16);
}

TEST_F(CatchUpTest, APageWithAMistypedChatIdAppliesNothingAndIsRetried)
{
    ready();
    push(1);
    ASSERT_TRUE(spinUntil([&] { return windowIds(kChat) == QList<qint64>{1}; }));
    // The message in the page is well formed; the fault is the deletion's chat_id, a string where
    // a number belongs. One bad field must hold back the whole page, so message 2 may not appear
    // either.
    server.replace("GET", "/api/v1/chats/difference")
        .json(200, QJsonObject{{"epoch", "e"},
                               {"pts", 3},
                               {"messages", QJsonArray{messageJson(kChat, 2)}},
                               {"deleted", QJsonArray{QJsonObject{{"chat_id", "1"}, {"id", 1}}}}});
    // Withheld, so the faulty page is the one way message 2 could reach the window.
    push(2, StandInSync::withhold);
    own.hello();
    ASSERT_TRUE(spinUntil([&] { return syncOf(QString()).owes("difference"); }));
    settle();
    EXPECT_EQ(windowIds(kChat), QList<qint64>{1});
    // Still 1 and not the page's 3: moving the mark would skip message 2 for good. The clock is
    // not advanced here, so the test ends with the retry armed and not yet run.
    EXPECT_EQ(syncOf(QString()).mark(), (SyncMark{"e", 1}));
    EXPECT_TRUE(syncOf(QString()).retryArmed());
}

} // namespace doz::test
