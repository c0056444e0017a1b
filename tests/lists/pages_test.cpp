// One difference page applied to the state, deleted messages, and the gone-chat notice.

#include "live/live_fixture.h"

#include "state/chat_gone.h"
#include "state/origins_state.h"
#include "state/sync_state.h"
#include "store/store_batch.h"

#include <variant>

namespace doz::test {

namespace {

// Builds difference pages and deletions by hand, applies them to a live state and reads back the
// rows, windows, homes and recorded store operations. A page enters through apply(), which waits
// until the state has taken it, so the checks see its full effect. Deletions go straight to
// _applyDeleted, the Saved chat's included. The gone-chat notice is checked on its own, from plain
// values and without any state.
const QString kNode = QStringLiteral("https://node.example");
constexpr qint64 kGroup = -1'000'000'000'007;

// Without a last message the row has no clear time either, which is the pair of gaps that takes a
// listed row out of the list.
ChatSummary summaryOf(const BotInfo &bot, std::optional<ChatMessage> last = std::nullopt)
{
    ChatSummary row;
    row.chat = bot;
    row.lastMessage = std::move(last);
    return row;
}

class PagesTest : public LiveTest {
protected:
    // The node has to be a known origin, since a recorded home that is not known resolves to the
    // own origin and _homeOf(500) would not give kNode.
    PagesTest() { state->origins().setKnownOrigins(QStringList(state->origins().knownOrigins()) << kNode); }
    void apply(const QString &origin, const Difference &page) { await(chats()._applyDifference(origin, page)); }
    // Message ids put for the store since the last call, in order.
    QList<qint64> putIds()
    {
        QList<qint64> ids;
        // Taking the batch empties the recorder, so a test calls this once before its action to
        // discard what the setup stored.
        auto batch = state->storeBinding().recorder().take(state->generation());
        if (!batch)
            return ids;
        // Operations of other kinds are skipped, so a batch without puts gives an empty list, as
        // no batch does.
        for (const auto &op : batch->ops)
            if (const auto *put = std::get_if<store::PutOp>(&op))
                ids << put->message.value("id").toInteger();
        return ids;
    }
};

} // namespace

TEST(ChatGoneTest, TheNoticeSaysWhyTheChatIsGone)
{
    // The fields are id, group flag, reason and silent flag. Silent wins over everything; a chat
    // that is not a group gets one text whatever the reason; a group's text follows the reason,
    // and an empty reason reads as deleted.
    const struct {
        ChatGone gone;
        std::optional<QString> notice;
    } cases[] = {
        {{5, true, "removed", true}, std::nullopt},
        {{5, false, "removed", false}, QStringLiteral("Chat này không còn")},
        {{5, false, "", false}, QStringLiteral("Chat này không còn")},
        {{kGroup, true, "removed", false}, QStringLiteral("Anh/chị đã bị mời ra khỏi nhóm")},
        {{kGroup, true, "left", false}, QStringLiteral("Anh/chị đã rời nhóm")},
        {{kGroup, true, "deleted", false}, QStringLiteral("Nhóm đã bị xoá")},
        {{kGroup, true, "", false}, QStringLiteral("Nhóm đã bị xoá")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.gone.notice(), c.notice) << c.gone.reason.toStdString();
}

TEST_F(PagesTest, ANodesGroupIsIgnoredThroughout)
{
    BotInfo group = botRecord(kGroup, "Nhóm");
    group.isGroup = true;
    // The group is named in every list of the page, so a list that forgot to check the origin
    // would show up in one of the expectations below.
    Difference page;
    page.mark = SyncMark{"n", 2};
    page.chats = {summaryOf(group, liveMessage(kGroup, 9))};
    page.messages = {liveMessage(kGroup, 9)};
    page.deleted = {{kGroup, 1}};
    page.removed = {kGroup};
    page.tooLong = {kGroup};
    page.plans = {kGroup};
    apply(kNode, page);
    EXPECT_TRUE(rowOrder().isEmpty());
    EXPECT_FALSE(chats().hasWindow(kGroup));
    EXPECT_FALSE(state->chatsState().bots().contains(kGroup));
    EXPECT_TRUE(seams(*state).live.steps.filter("group_removed").isEmpty());
    EXPECT_TRUE(seams(*state).chats.steps.isEmpty());
    EXPECT_FALSE(chats().deletedMessages.value());
}

TEST_F(PagesTest, AnUnknownChatIsAcceptedFromAnyOriginAndSortedByItsDate)
{
    listed(botRecord(kBot, "A"), liveMessage(kBot, 5));
    Difference page;
    page.mark = SyncMark{"n", 1};
    page.chats = {summaryOf(botRecord(500, "New"), liveMessage(500, 50))};
    apply(kNode, page);
    // Message 50 is later than message 5, so the new chat goes above the listed one.
    EXPECT_EQ(rowOrder(), (QList<qint64>{500, kBot}));
    EXPECT_EQ(state->origins().homes().value(500), kNode);
    EXPECT_EQ(state->origins()._homeOf(500), kNode);
}

TEST_F(PagesTest, ARowWithNeitherLastMessageNorClearTimeGoesUnlessEditedAfterTheStart)
{
    listed(botRecord(kBot, "A"), liveMessage(kBot, 5));
    listed(botRecord(101, "B"), liveMessage(101, 5));
    // The start notes the current change counter. The edit of 101 must come after it: that makes
    // 101 newer than the page, while kBot was last touched before and loses its row.
    state->sync().noteDifferenceStart(QString(), chats()._chatChanges);
    chats()._chatEdited(101);
    Difference page;
    page.mark = SyncMark{"e", 1};
    page.chats = {summaryOf(botRecord(kBot, "A")), summaryOf(botRecord(101, "B"))};
    apply(QString(), page);
    EXPECT_EQ(rowOrder(), QList<qint64>{101});
}

TEST_F(PagesTest, AMessageBeforeTheWindowOnlyGoesToTheStoreAndNeverWhenPendingOrKeptOut)
{
    listed(botRecord(kBot, "A"), liveMessage(kBot, 11));
    // The window starts at 10, so 5 lies before it and 12 after it.
    chats().putWindow(kBot, {liveMessage(kBot, 10), liveMessage(kBot, 11)}, true);
    state->storeBinding().markDeleted(kBot, 7);
    ChatMessage pending = liveMessage(kBot, 6);
    pending.pending = true;
    Difference page;
    page.mark = SyncMark{"e", 1};
    // Five cases: 5 is stored only, the pending 6 and the deleted 7 are dropped, 12 reaches store,
    // window and row, and chat 300 has no row to belong to.
    page.messages = {liveMessage(kBot, 5), pending, liveMessage(kBot, 7), liveMessage(kBot, 12), liveMessage(300, 1)};
    (void)putIds();
    apply(QString(), page);
    EXPECT_EQ(putIds(), (QList<qint64>{5, 12})) << "chat 300 is neither listed nor stored";
    EXPECT_EQ(windowIds(kBot), (QList<qint64>{10, 11, 12}));
    EXPECT_EQ(rowLast(kBot)->id, 12);
    EXPECT_FALSE(chats().hasWindow(300));
}

TEST_F(PagesTest, DeletingTheSavedChatsLastMessageTakesTheNextAndNeverCountsBelowZero)
{
    chats().putWindow(kMe, {liveMessage(kMe, 1, false), liveMessage(kMe, 2, false), liveMessage(kMe, 3, false)}, true);
    // The count starts at 1 while two messages of the window go, so plain subtraction would end at
    // -1.
    chats()._tookSaved(SavedInfo{1, 0, liveMessage(kMe, 3, false)});
    const int before = changes;
    chats()._applyDeleted(kMe, {3, 2, 99}, QString());
    ASSERT_TRUE(chats().saved());
    EXPECT_EQ(chats().saved()->lastMessage->id, 1);
    EXPECT_EQ(chats().saved()->count, 0);
    EXPECT_EQ(chats().saved()->bytes, 0);
    EXPECT_EQ(windowIds(kMe), QList<qint64>{1});
    // An id outside the window is marked deleted too, which keeps a later page from storing it.
    EXPECT_TRUE(state->storeBinding().isDeleted(kMe, 99));
    ASSERT_TRUE(chats().deletedMessages.value());
    EXPECT_EQ(chats().deletedMessages.value()->ids, (QSet<qint64>{2, 3, 99}));
    EXPECT_GT(changes, before);
}

TEST_F(PagesTest, DeletingOneChatsMessagesUpdatesItsRowAndDeletingNoneSignalsNothing)
{
    listed(botRecord(kBot, "A"), liveMessage(kBot, 3));
    chats().putWindow(kBot, {liveMessage(kBot, 1), liveMessage(kBot, 2), liveMessage(kBot, 3)}, true);
    const int before = changes;
    // An empty id list must return before anything is published, or listeners would redraw for
    // nothing.
    chats()._applyDeleted(kBot, {});
    EXPECT_EQ(changes, before);
    EXPECT_FALSE(chats().deletedMessages.value());

    chats()._applyDeleted(kBot, {3}, QString());
    EXPECT_EQ(windowIds(kBot), (QList<qint64>{1, 2}));
    // The row falls back to the newest message left in the window, here 2.
    EXPECT_EQ(rowLast(kBot)->id, 2);
    EXPECT_TRUE(chats().editedAt(kBot).has_value());
    EXPECT_TRUE(seams(*state).chats.steps.contains(QStringLiteral("dropInUse %1").arg(kBot)));
}

} // namespace doz::test
