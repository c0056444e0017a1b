// The merge of messages into windows, held messages, the store and the chat rows, and the Saved
// chat's summary.

#include "live_fixture.h"

#include "models/message_refs.h"

#include <QSet>

namespace doz::test {

namespace {

// Far above the confirmed ids used here, as staged ids must not collide with them.
constexpr qint64 kStaged = (qint64(1) << 52) + 1;

class MergeTest : public LiveTest {};

} // namespace

TEST_F(MergeTest, AMessageDeliveredTwiceKeepsItsPlaceAndItsRowMovesOnce)
{
    // The rows start as 101, then kBot. Messages 3 and 5 bring kBot to the top, and message 6
    // brings 101 back there, so a wrong move by the repeated 3 would show.
    listed(botRecord(101, "B"), liveMessage(101, 1));
    listed(botRecord(kBot, "A"), liveMessage(kBot, 2));
    chats()._upsert(liveMessage(kBot, 3), false, QString());
    chats()._upsert(liveMessage(kBot, 5), false, QString());
    EXPECT_EQ(rowOrder(), (QList<qint64>{kBot, 101}));
    chats()._upsert(liveMessage(101, 6), false, QString());
    EXPECT_EQ(rowOrder(), (QList<qint64>{101, kBot}));

    // The difference brings 3 again: same place, no move, no second copy.
    chats()._upsert(liveMessage(kBot, 3), false, QString());
    EXPECT_EQ(windowIds(kBot), (QList<qint64>{3, 5}));
    EXPECT_EQ(rowOrder(), (QList<qint64>{101, kBot}));
    EXPECT_EQ(rowLast(kBot)->id, 5) << "an older message never takes the row";
}

TEST_F(MergeTest, NewMessagesGoInAtTheirSortedPlaceAndStagedOnesStayLastByDate)
{
    listed(botRecord(kBot, "A"));
    // Arriving as 10, 4, 7 they must stand as 4, 7, 10, so appending at the end would not be
    // enough.
    for (qint64 id : {10, 4, 7})
        chats()._upsert(liveMessage(kBot, id));
    // The higher staged id has the earlier date, 2000 against 3000, and so comes first: date, not
    // id, orders staged messages. The confirmed 12 arrives last and still goes in before both.
    chats()._upsert(stagedMessage(kBot, kStaged + 1, 2000));
    chats()._upsert(stagedMessage(kBot, kStaged, 3000));
    chats()._upsert(liveMessage(kBot, 12));
    EXPECT_EQ(windowIds(kBot), (QList<qint64>{4, 7, 10, 12, kStaged + 1, kStaged}));
    // A staged message is always the row's last; a confirmed one below it does not replace it.
    EXPECT_TRUE(rowLast(kBot)->pending);
    EXPECT_EQ(rowLast(kBot)->id, kStaged);
}

TEST_F(MergeTest, AnOlderEditIsIgnoredAndAnEqualOneReplaces)
{
    listed(botRecord(kBot, "A"));
    ChatMessage edited = liveMessage(kBot, 5);
    edited.editDate = 200;
    edited.text = "second";
    // Given without an origin, so this copy is not recorded; the two in the loop name one, which
    // makes the 2 puts expected at the end.
    chats()._upsert(edited);
    struct Case {
        qint64 editDate;
        const char *text;
        const char *shown;
    };
    // Against the shown edit date of 200, a copy dated 100 loses and one dated 200 wins, so a
    // repeat of the same edit may still bring newer content.
    for (const Case &c : {Case{100, "older", "second"}, Case{200, "same date", "same date"}}) {
        ChatMessage copy = liveMessage(kBot, 5);
        copy.editDate = c.editDate;
        copy.text = c.text;
        chats()._upsert(copy, true, QString());
        EXPECT_EQ(chats().window(kBot).first().text, c.shown) << c.text;
    }
    EXPECT_EQ(takePuts(), 2) << "every copy from an origin is recorded; the store keeps its own order";
}

TEST_F(MergeTest, AnEditRenewsTheQuotesOfIt)
{
    listed(botRecord(kBot, "A"));
    ChatMessage quoted = liveMessage(kBot, 5);
    quoted.from = MessageSender{7, "ann", "Ann", false, {}};
    chats()._upsert(quoted);
    ChatMessage quoting = liveMessage(kBot, 6);
    // The quote holds a copy of the text as it was, "m5", and does not follow the message by
    // itself; the merge has to renew it when the edit arrives.
    quoting.reply = ReplyRef::fromMessage(quoted, "Ann");
    chats()._upsert(quoting);
    quoted.text = "fixed";
    quoted.editDate = 50;
    // Only the quoted text is renewed; the name given when the quote was made stays.
    chats()._upsert(quoted, true);
    EXPECT_EQ(chats().window(kBot).last().reply->text, "fixed");
    EXPECT_EQ(chats().window(kBot).last().reply->name, "Ann");
}

TEST_F(MergeTest, WhileTheWindowShowsOlderHistoryANewMessageIsHeldAndOnlyTheRowFollows)
{
    listed(botRecord(101, "B"), liveMessage(101, 1));
    listed(botRecord(kBot, "A"), liveMessage(kBot, 3));
    chats()._showAround(kBot, {liveMessage(kBot, 3)}, true, true); // opened around an older message
    chats()._upsert(liveMessage(kBot, 9), false, QString());
    // Adding 9 right behind 3 would hide the messages between them that are not loaded, so it
    // waits outside the window.
    EXPECT_EQ(windowIds(kBot), QList<qint64>{3});
    ASSERT_TRUE(chats()._holdsNewer(kBot, 9));
    EXPECT_EQ(rowLast(kBot)->id, 9);
    EXPECT_EQ(rowOrder().first(), kBot);
    EXPECT_EQ(takePuts(), 1) << "a held message is still recorded";
    // Held messages count too: the answer is 9, though the newest in the window is 3.
    EXPECT_EQ(chats()._newestKnown(kBot), 9);
}

TEST_F(MergeTest, AKeptOutMessageNeverComesBackAndItsQuotesShowItDeleted)
{
    listed(botRecord(kBot, "A"), liveMessage(kBot, 2));
    // The deletion is known before the message arrives, so the late copy must leave no trace: no
    // window, no row change, no put and no change signal.
    state->storeBinding().markDeleted(kBot, 5);
    changes = 0;
    chats()._upsert(liveMessage(kBot, 5), false, QString());
    EXPECT_FALSE(chats().hasWindow(kBot));
    EXPECT_EQ(rowLast(kBot)->id, 2);
    EXPECT_EQ(takePuts(), 0);
    EXPECT_EQ(changes, 0);

    ChatMessage quoting = liveMessage(kBot, 6);
    // The quote is made from the full message 5, yet the merge marks it deleted and keeps its id.
    quoting.reply = ReplyRef::fromMessage(liveMessage(kBot, 5), "A");
    chats()._upsert(quoting);
    EXPECT_TRUE(chats().window(kBot).first().reply->deleted);
    EXPECT_EQ(chats().window(kBot).first().reply->id, 5);
    // In place of the deleted 5 the chat's window offers its newest message, 6.
    EXPECT_EQ(chats()._withoutRecalled(kBot, liveMessage(kBot, 5))->id, 6);
}

TEST_F(MergeTest, TheDeletedLastMessageOfAChatWithoutAWindowGivesNone)
{
    state->storeBinding().markDeleted(kBot, 5);
    // Without a window there is nothing to fall back on, so a deleted last message gives none,
    // while message 4, which is not deleted, is returned as it is.
    EXPECT_FALSE(chats()._withoutRecalled(kBot, liveMessage(kBot, 5)));
    EXPECT_EQ(chats()._withoutRecalled(kBot, liveMessage(kBot, 4))->id, 4);
}

TEST_F(MergeTest, TheSavedSummaryCountsOnlyNewConfirmedMessagesAboveItsCountedId)
{
    // Starts with 3 messages, 10 bytes and last message 50, which also sets the counted id:
    // whatever is not above it is taken as already in the count.
    chats()._tookSaved(SavedInfo{3, 10, liveMessage(kMe, 50, false)});
    const auto withFile = [](qint64 id, qint64 size) {
        ChatMessage m = liveMessage(kMe, id, false);
        m.file = ChatFile{};
        m.file->size = size;
        return m;
    };
    struct Step {
        ChatMessage message;
        bool edit;
        qint64 count, bytes, last;
    };
    // Only 60 and 80 are counted: 10 + 7 gives 17 bytes and 3 becomes 4, then 17 + 1 gives 18 and
    // 4 becomes 5. The edit of 70 and the staged message change the last message alone.
    const QList<Step> steps = {
        {withFile(40, 100), false, 3, 10, 50},                      // below the counted id
        {withFile(60, 7), false, 4, 17, 60},                        // new, above it
        {withFile(60, 7), false, 4, 17, 60},                        // the same again
        {withFile(70, 5), true, 4, 17, 70},                         // an edit of a message not loaded
        {stagedMessage(kMe, kStaged, 9000), false, 4, 17, kStaged}, // staged: the last, not counted
        {withFile(80, 1), false, 5, 18, 80},                        // a staged last gives way to the next confirmed one
    };
    qint64 generation = chats().savedGeneration();
    for (const Step &step : steps) {
        chats()._upsert(step.message, step.edit, QString());
        ASSERT_TRUE(chats().saved());
        EXPECT_EQ(chats().saved()->count, step.count) << step.message.id;
        EXPECT_EQ(chats().saved()->bytes, step.bytes) << step.message.id;
        EXPECT_EQ(chats().saved()->lastMessage->id, step.last) << step.message.id;
        // The generation rises at every step, even where count, bytes and last message stay the
        // same.
        EXPECT_GT(chats().savedGeneration(), generation);
        generation = chats().savedGeneration();
    }
    EXPECT_TRUE(chats().chats().isEmpty()) << "the Saved chat has no row";
}

TEST_F(MergeTest, NewestKnownSkipsStagedMessages)
{
    listed(botRecord(kBot, "A"));
    chats()._upsert(stagedMessage(kBot, kStaged, 1000));
    // A staged id is not the server's, so with nothing else in the window the answer is 0.
    EXPECT_EQ(chats()._newestKnown(kBot), 0);
    chats()._upsert(liveMessage(kBot, 8));
    EXPECT_EQ(chats()._newestKnown(kBot), 8);
}

TEST_F(MergeTest, FiveHundredMessagesOfAnUnknownChatInOneTurnMakeOneListRefresh)
{
    // The loop never returns to the event loop, so 500 wishes for a fresh chat list fall together
    // into one. The messages are kept in the window meanwhile, but without a record no row can be
    // made.
    for (qint64 id = 1; id <= 500; ++id)
        chats()._upsert(liveMessage(777, id), false, QString());
    EXPECT_EQ(chats().listRefreshes, 1);
    EXPECT_EQ(chats().window(777).size(), 500);
    EXPECT_TRUE(chats().chats().isEmpty());
    // Once the refresh has failed, the sync notes the chat list as still owed; waiting for that
    // also ends the turn, so the next message may ask again.
    spinUntil([this] { return state->sync()._syncFor(QString()).owes("chats"); }, 3000);
    EXPECT_TRUE(state->sync()._syncFor(QString()).owes("chats"))
        << "the one refresh ran (and the closed origin failed it)";
    chats()._upsert(liveMessage(777, 501));
    EXPECT_EQ(chats().listRefreshes, 2) << "a later turn asks again";
}

TEST_F(MergeTest, AKnownChatWithoutARowGetsOneAtTheTop)
{
    listed(botRecord(101, "B"), liveMessage(101, 1));
    // The record alone is enough to build the row, so unlike an unknown chat this one needs no
    // refresh of the list.
    known(botRecord(kBot, "A"));
    chats()._upsert(liveMessage(kBot, 4));
    EXPECT_EQ(rowOrder(), (QList<qint64>{kBot, 101}));
    EXPECT_EQ(chats().listRefreshes, 0);
    EXPECT_TRUE(chats().editedAt(kBot).has_value());
}

TEST_F(MergeTest, TheServerCopyOfASentMessageReadsUpToIt)
{
    listed(botRecord(kBot, "A"));
    chats()._sawReads(kBot, ReadState{0, 0, 4});
    // Writing in a chat counts as having read it: the read mark goes from 0 to 12 and the 4 unread
    // fall to 0.
    chats()._sent(liveMessage(kBot, 12, false), QString());
    EXPECT_EQ(chats().readId(kBot), 12);
    EXPECT_EQ(chats().unread(kBot), 0);
    EXPECT_EQ(windowIds(kBot), QList<qint64>{12});
    // The Saved chat has no row, yet its copy is recorded as well, which makes the second put.
    chats()._sent(liveMessage(kMe, 13, false), QString());
    EXPECT_EQ(takePuts(), 2) << "every sent copy is recorded for the store under its home";
}

} // namespace doz::test
