// Marking a chat read on its server: when a request goes out at all, one request per chat at a
// time, and how the answer merges with the marks and messages that moved meanwhile.

#include "history/history_fixture.h"

#include "models/chat_summary.h"
#include "state/chat_list_state.h"
#include "state/live_events.h"
#include "support/test_desk.h"

#include <functional>
#include <memory>

namespace doz::test {
namespace {

// Tests of markRead. Each one starts from the half-read chat of openUnread, then compares the
// requests the server recorded with the client's own mark and unread count.
class ReadMarksTest : public HistoryTest {
protected:
    // The chat opened with messages 71..120 held and its read mark at 100: the incoming (odd)
    // messages 101..119 are unread.
    void openUnread()
    {
        // The mark has to be on the server before the chat is opened, because opening is what
        // brings mark and count to the client.
        history.setReadId(kChat, 100);
        signIn();
        await(chats().openChat(kChat, true));
        ASSERT_EQ(chats().unread(kChat), 10);
        ASSERT_EQ(chats().readId(kChat), 100);
        // Opening leaves requests and steps of its own. They are dropped here so that a test
        // counts just what its markRead caused.
        server.clearRequests();
        seams(*state).live.steps.clear();
    }
    QList<RecordedRequest> reads() const { return server.requests("POST", StandInHistory::readPath(kChat)); }
    bool seam(const QString &call) const { return seams(*state).live.steps.contains(call); }
};

TEST_F(ReadMarksTest, ARequestGoesOutOnlyWhenThereIsSomethingNewToMark)
{
    openUnread();
    // In each row that sends nothing a single condition stands in the way. The last row has none
    // of them and shows that the setup does lead to a request.
    const struct {
        const char *name;
        std::function<void()> arrange;
        qint64 upTo;
        bool sent;
    } cases[] = {
        {"up to the mark", [] {}, 100, false},
        {"nothing unread",
         [this] {
             chats()._sawReads(kChat, ReadState{0, 0, 0});
         },
         110, false},
        {"no window", [this] { chats()._dropWindow(kChat); }, 110, false},
        {"already acknowledged", [this] { state->chatList().noteReadSent(kChat, 115); }, 110, false},
        {"a newer message seen", [] {}, 110, true},
    };
    auto withdrawn = std::make_shared<QStringList>();
    auto desk = std::make_unique<TestDesk>();
    desk->withdrawn = withdrawn.get();
    state->live()._useDesk(std::move(desk));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the row before: the chat is opened again as a row may have dropped its window,
        // the count goes back to 10, and the acknowledged mark goes back to 0. Left at 115, that
        // mark would also hold back the last row's 110.
        await(chats().openChat(kChat, true));
        chats()._sawReads(kChat, ReadState{0, 0, 10});
        state->chatList().noteReadSent(kChat, 0);
        server.clearRequests();
        seams(*state).live.steps.clear();
        withdrawn->clear();
        c.arrange();
        await(chats().markRead(kChat, c.upTo));
        // An ASSERT, because the sent case below takes the first recorded request.
        ASSERT_EQ(reads().size(), c.sent ? 1 : 0);
        // The chat's notification goes whenever the chat is read on this device.
        EXPECT_EQ(*withdrawn, QStringList{"chat:5"});
        if (c.sent) {
            EXPECT_EQ(reads().first().json().toObject().value("up_to").toInteger(), c.upTo);
            EXPECT_EQ(chats().readId(kChat), 110);
            EXPECT_EQ(chats().unread(kChat), 5); // 111..119
            EXPECT_EQ(state->chatList().readSent(kChat), 110);
            EXPECT_FALSE(chats().readInFlight(kChat));
        }
    }
}

// The saved chat has the user's own id. It gets a window and one unread message, so a missing
// request can't be put down to an empty chat.
TEST_F(ReadMarksTest, TheSavedChatIsNeverMarked)
{
    openUnread();
    const qint64 saved = state->user()->id;
    chats().putWindow(saved, {chatMessage(saved, 7)}, true);
    chats()._sawReads(saved, ReadState{0, 0, 1});
    ASSERT_TRUE(chats().isSaved(saved));
    await(chats().markRead(saved, 7));
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(seams(*state).live.steps.isEmpty());
}

TEST_F(ReadMarksTest, ACallWhileTheChatsRequestRunsSendsNothing)
{
    openUnread();
    Route &route = server.replace("POST", StandInHistory::readPath(kChat));
    // The answer is held until server.release(), which keeps the first request running while the
    // second call is made.
    route.stall(Reply::json(200, QJsonObject{{"read_id", 110}, {"bot_read_id", 0}, {"unread", 5}}));
    auto first = chats().markRead(kChat, 110);
    ASSERT_TRUE(server.waitForRequests("POST", StandInHistory::readPath(kChat), 1));
    EXPECT_TRUE(chats().readInFlight(kChat));
    // This await ends before the release, so the second call must return at once instead of
    // waiting for the first. Its higher id, 119, is not sent later either: one request is recorded
    // and the count stays at the 5 of the first answer.
    await(chats().markRead(kChat, 119));
    EXPECT_EQ(reads().size(), 1);
    server.release();
    await(std::move(first));
    EXPECT_FALSE(chats().readInFlight(kChat));
    EXPECT_EQ(chats().unread(kChat), 5);
}

TEST_F(ReadMarksTest, AnAnswerBehindTheLocalMarkKeepsTheLocalCount)
{
    openUnread();
    // A live read mark moved the chat to 115 (two unread left) while the request was answered.
    server.replace("POST", StandInHistory::readPath(kChat))
        .json(200, QJsonObject{{"read_id", 105}, {"bot_read_id", 0}, {"unread", 7}});
    // 117 lies beyond this mark, so there is still something to send. The answer's 7 counts
    // 107..119 from its mark of 105, while 2 counts 117 and 119 from 115; the count has to stay
    // with the higher mark.
    chats()._sawReads(kChat, ReadState{115, 0, 2});
    await(chats().markRead(kChat, 117));
    EXPECT_EQ(chats().readId(kChat), 115);
    EXPECT_EQ(chats().unread(kChat), 2);
}

TEST_F(ReadMarksTest, MessagesThatArriveDuringTheRequestStayUnread)
{
    openUnread();
    server.replace("POST", StandInHistory::readPath(kChat))
        .stall(Reply::json(200, QJsonObject{{"read_id", 120}, {"bot_read_id", 0}, {"unread", 0}}));
    auto marking = chats().markRead(kChat, 120);
    ASSERT_TRUE(server.waitForRequests("POST", StandInHistory::readPath(kChat), 1));
    // Both ids are odd, so incoming, and lie above the 120 being marked. The held answer says 0
    // unread without knowing them, and taking that number as it is would lose two unread messages.
    chats()._upsert(chatMessage(kChat, 121));
    chats()._upsert(chatMessage(kChat, 123));
    server.release();
    await(std::move(marking));
    EXPECT_GE(chats().unread(kChat), 2);
    EXPECT_EQ(chats().readId(kChat), 120);
    // With messages still unread the chat's notifications must stay.
    EXPECT_FALSE(seam("clearNotifications chat:5"));
}

TEST_F(ReadMarksTest, AllReadWithdrawsTheChatsNotifications)
{
    openUnread();
    // 120 is past the last incoming message, 119, so nothing is left unread.
    await(chats().markRead(kChat, 120));
    EXPECT_EQ(chats().unread(kChat), 0);
    EXPECT_TRUE(seam("clearNotifications chat:5"));
}

TEST_F(ReadMarksTest, AFailedRequestChangesNothingAndTheNextOneGoesOut)
{
    openUnread();
    Route &route = server.replace("POST", StandInHistory::readPath(kChat));
    route.json(502, QJsonObject{{"error", "bad gateway"}});
    await(chats().markRead(kChat, 110));
    EXPECT_EQ(chats().unread(kChat), 10);
    // A failure must clear the running flag and must not count 110 as acknowledged. Either one
    // left behind would stop the second call, which asks for the same id.
    EXPECT_FALSE(chats().readInFlight(kChat));
    route.handle([this](const RecordedRequest &request) { return history.read(request); });
    await(chats().markRead(kChat, 110));
    EXPECT_EQ(reads().size(), 2);
    EXPECT_EQ(chats().unread(kChat), 5);
}

} // namespace
} // namespace doz::test
