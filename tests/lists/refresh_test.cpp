// The chat list refresh of every origin: failed origins, local changes made during the fetch,
// overlapping runs, vanished chats, node sockets and the refetch after a reset.

#include "lists_fixture.h"

#include "state/chats_state.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <stdexcept>

namespace doz::test::refresh {

namespace {

constexpr qint64 kGroup = -1'000'000'000'005;

QJsonObject groupRow(qint64 id, const QString &title, qint64 last)
{
    return QJsonObject{{"group", QJsonObject{{"id", id}, {"title", title}}}, {"last_message", messageJson(id, last)}};
}

// The sync block gives the mark that the client takes over together with the rows.
QJsonObject listOf(const QJsonArray &rows, qint64 pts = 0)
{
    return QJsonObject{{"chats", rows}, {"sync", QJsonObject{{"epoch", "e"}, {"pts", pts}}}};
}

class RefreshTest : public ListsTest {
protected:
    bool gone(qint64 chat) const { return state->chatsState().goneRecord(chat).has_value(); }
    // Starts a refresh of every origin whose own list is held until release().
    void startHeld(const QJsonObject &answer)
    {
        server.replace("GET", "/api/v1/chats").stall(Reply::json(200, answer));
        // Waiting for the request to arrive fixes the order: the refresh has started before the
        // test makes its local changes, so they count as made during the fetch.
        const int before = asked(server, "/api/v1/chats");
        held.emplace(chats().refreshChats());
        ASSERT_TRUE(spinUntil([&] { return asked(server, "/api/v1/chats") == before + 1; }));
    }
    void releaseHeld()
    {
        // The answer has to be released before the wait, or the task would wait for a reply that
        // is still held.
        server.release();
        await(std::move(*held));
        held.reset();
    }
    // Kept in the fixture so that the running task outlives startHeld(); empty while no refresh is
    // held.
    std::optional<QCoro::Task<>> held;
};

} // namespace

TEST_F(RefreshTest, AFailedOriginKeepsItsRowsAndReadStatesAndIsRetriedAfter5And15And60Seconds)
{
    syncA.putChat(botRow(400, 3, 2));
    signIn({a()});
    ASSERT_TRUE(rowOf(400));
    ASSERT_EQ(chats().unread(400), 2);
    // The unread count is now 5 here against 2 in the node's list, so the check after the failure
    // can tell a kept count from a reset one.
    state->chatsState()._sawReads(400, ReadState{0, 0, 5}); // a live event counted more since
    nodeA.replace("GET", "/api/v1/chats").json(500, QJsonObject{{"error", "busy"}});
    own.putChat(botRow(401, 1));
    await(chats().refreshChats());
    ASSERT_TRUE(rowOf(400));
    EXPECT_EQ(rowOf(400)->lastMessage->id, 3);
    EXPECT_EQ(chats().unread(400), 5);
    EXPECT_TRUE(rowOf(401));
    // The failure is noted in two places: the list is marked failed, and the origin's sync owes a
    // "chats" job, which drives the retries below.
    EXPECT_TRUE(state->chatsState().listFailed(a()));
    EXPECT_TRUE(syncOf(a()).owes("chats"));
    EXPECT_FALSE(gone(400));

    const int before = asked(nodeA, "/api/v1/chats");
    int retries = 0;
    // The last delay repeats, so 60 seconds is the ceiling. Each round checks one millisecond
    // before the delay that nothing was asked, then that the last millisecond brings exactly one
    // request.
    for (const qint64 delay : {5'000, 15'000, 60'000, 60'000}) {
        clock.advance(delay - 1);
        settle();
        EXPECT_EQ(asked(nodeA, "/api/v1/chats"), before + retries) << delay;
        clock.advance(1);
        ++retries;
        ASSERT_TRUE(spinUntil([&] { return asked(nodeA, "/api/v1/chats") == before + retries; })) << delay;
        // The next timer is armed only after the failed answer is handled; advancing the clock
        // earlier would miss it.
        ASSERT_TRUE(spinUntil([&] { return syncOf(a()).retryArmed(); }));
    }
    EXPECT_EQ(asked(nodeA, "/api/v1/chats"), before + 4);
    // The two requests are the one at sign-in and the one explicit refresh.
    EXPECT_EQ(asked(server, "/api/v1/chats"), 2) << "a node's job refreshes that node alone";
}

TEST_F(RefreshTest, LocalChangesMadeDuringTheFetchWinUnlessTheServerIsNewer)
{
    own.putChat(botRow(410, 5));
    own.putChat(botRow(411, 5));
    own.putChat(groupRow(kGroup, "Nhóm cũ", 5));
    own.putChat(botRow(412, 5));
    signIn();
    ASSERT_EQ(rowIds().size(), 4);
    // Read before the refresh starts, as the held answer carries a different title for the group.
    const QString oldTitle = rowOf(kGroup)->chat.name();

    startHeld(
        listOf({botRow(410, 5), botRow(411, 9), groupRow(kGroup, "Nhóm mới", 5), botRow(412, 5), botRow(413, 1)}));
    // Both chats get message 7 locally. The held answer has 5 for chat 410 and 9 for chat 411, so
    // each side wins once.
    for (const qint64 chat : {410, 411})
        chats()._upsert(liveMessage(chat, 7), false, QString());
    chats()._upsert(liveMessage(kGroup, 7), false, QString());
    // The removal is noted for the running refresh, and the row is then taken out separately.
    // Without the note, the held answer, which still lists 412, would bring it back.
    chats()._chatRemoved(412);
    QList<ChatSummary> rows = chats().chats();
    rows.removeIf([](const ChatSummary &row) { return row.chat.id == 412; });
    chats().setChats(rows);
    releaseHeld();

    EXPECT_EQ(rowOf(410)->lastMessage->id, 7) << "the local last message is newer";
    EXPECT_EQ(rowOf(411)->lastMessage->id, 9) << "the server's is newer";
    EXPECT_EQ(rowOf(kGroup)->lastMessage->id, 7);
    EXPECT_EQ(rowOf(kGroup)->chat.name(), oldTitle) << "a group keeps its local record";
    EXPECT_FALSE(rowOf(412)) << "a chat removed meanwhile stays out";
    EXPECT_TRUE(rowOf(413));
}

TEST_F(RefreshTest, AnOlderRunAnsweringAfterANewerOneIsDropped)
{
    signIn();
    // The first request is stalled and the second answered at once, so the run that started first
    // finishes last.
    server.replace("GET", "/api/v1/chats")
        .stall(Reply::json(200, listOf({botRow(420, 1)})))
        .json(200, listOf({botRow(421, 1)}));
    auto older = chats().refreshChats();
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }));
    await(chats().refreshChats());
    EXPECT_EQ(rowIds(), QList<qint64>{421});
    server.release();
    await(std::move(older));
    // Chat 420 must not appear: the late answer is dropped whole rather than merged.
    EXPECT_EQ(rowIds(), QList<qint64>{421});
}

TEST_F(RefreshTest, AVanishedChatIsReportedByAnOwnOriginRefreshOnlyIfAGroupAndByACompleteOneUnlessSaved)
{
    own.putChat(personRow(430, 1));
    own.putChat(groupRow(kGroup, "Nhóm", 1));
    own.putChat(personRow(431, 1));
    signIn({a()});
    ASSERT_EQ(rowIds().size(), 3);
    own.dropChat(430);
    own.dropChat(kGroup);
    // An empty origin asks the own origin alone. Groups come only from there, so a missing group
    // is gone, while a missing person may be listed by a node.
    await(chats().refreshChats(QString()));
    EXPECT_TRUE(gone(kGroup));
    EXPECT_FALSE(gone(430)) << "an own-origin refresh is not complete";
    EXPECT_FALSE(rowOf(430));
    ASSERT_TRUE(chats().goneChats.value());
    EXPECT_EQ(chats().goneChats.value()->notice(), "Nhóm đã bị xoá");

    own.dropChat(431);
    // The Saved row is in none of the servers' lists, so the full refresh finds it missing just
    // like 431 and has to tell them apart.
    ChatSummary saved;
    saved.chat = BotInfo::saved(state->user()->id);
    chats().setChats(QList<ChatSummary>(chats().chats()) << saved);
    await(chats().refreshChats());
    EXPECT_TRUE(gone(431));
    EXPECT_FALSE(gone(state->user()->id)) << "the Saved chat is never reported";
    EXPECT_TRUE(rowIds().isEmpty());
}

TEST_F(RefreshTest, ANodeThatListsChatsGetsItsSocket)
{
    syncA.putChat(botRow(440, 1));
    signIn({a(), b()});
    // Node b lists no chats and is not watched, yet its mark is taken like that of node a.
    EXPECT_EQ(origins().watching(), QStringList{a()});
    EXPECT_TRUE(nodeA.ws().waitForConnections(1));
    EXPECT_EQ(syncOf(a()).mark(), (SyncMark{"a", 0}));
    EXPECT_EQ(syncOf(b()).mark(), (SyncMark{"b", 0}));
    EXPECT_EQ(state->origins().homes().value(440), a());
}

TEST_F(RefreshTest, OriginsTheServiceListsAnewAreAskedForTheirChatsOnEntering)
{
    syncA.putChat(botRow(460, 1));
    signIn({a()}, {});
    // Nothing here awaits a refresh, so the row is waited for; the count below shows that entering
    // asked the node once.
    ASSERT_TRUE(spinUntil([&] { return rowOf(460).has_value(); }));
    EXPECT_EQ(state->origins().homes().value(460), a());
    EXPECT_EQ(asked(nodeA, "/api/v1/chats"), 1);
}

TEST_F(RefreshTest, ARefetchOfAFailingOriginFailsAndAnUnsupportedOriginStaysUnsupported)
{
    syncA.putChat(botRow(450, 1));
    signIn({a()});
    syncOf(a())._markUnsupported();
    nodeA.replace("GET", "/api/v1/chats").json(500, QJsonObject{{"error", "busy"}});
    try {
        await(chats()._fetchAgainOld(a()));
        // Reached only if nothing was thrown; without it a refetch that wrongly succeeded would
        // pass.
        ADD_FAILURE() << "the refetch succeeded";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "Chat list unavailable");
    }
    // One pushed update moves the node's mark to 1, which shows that the second refetch took over
    // the list's mark while leaving the origin unsupported.
    syncA.push("message");
    syncA.serve();
    await(chats()._fetchAgainOld(a()));
    EXPECT_TRUE(syncOf(a()).unsupported());
    EXPECT_EQ(syncOf(a()).mark(), (SyncMark{"a", 1}));
    EXPECT_TRUE(rowOf(450));
}

} // namespace doz::test::refresh
