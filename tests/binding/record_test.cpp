// Recording pages, chat lists, summaries and the Saved chat, and reading stored history back.

#include "binding/binding_fixture.h"
#include "state/chats_state.h"
#include "state/origins_state.h"
#include "state/sync_state.h"
#include "state/state_guard.h"
#include "state/store_binding.h"

namespace doz::test {
namespace {

using store::PageKind;

// Home used here for a second origin. An empty QString stands for the user's own origin, so a test
// that passes QString() for chat 6, stored under kNode, is reporting that chat from a different
// home than the stored one.
const QString kNode = QStringLiteral("https://node.example");

// Each test drives the store binding directly, then calls flushed() to turn what was recorded into
// one string of op names. The ops themselves stay in last for closer checks. Nothing reaches a
// real database: the fake store only collects batches.
class RecordTest : public BindingTest {
protected:
    void SetUp() override
    {
        // The stored state each test starts from: chat 5 at the own origin and chat 6 at kNode.
        // Ids such as 9, 77 and 99 are absent on purpose and play the part of new or unknown
        // chats. It is handed to the fake before enter(), so that the session starts with these
        // chats already stored.
        store::StoreBoot boot;
        boot.chats.append({5, QString(), std::nullopt, false});
        boot.chats.append({6, kNode, std::nullopt, false});
        fake->boot = boot;
        enter();
        // Both origins get a sync mark, because a page counts as live only while its origin has
        // one. The test that calls _markUnsupported() shows the other side: the same kind of page
        // is then recorded with live false.
        state->sync()._syncFor(QString())._setMark(SyncMark{QStringLiteral("e"), 1});
        state->sync()._syncFor(kNode)._setMark(SyncMark{QStringLiteral("n"), 1});
        clock.advance(1000);
        // Batches sent while entering are thrown away, so the first flushed() of a test reports
        // that test's own ops.
        fake->batches.clear();
    }

    // What the next flush sends, as op names.
    QString flushed()
    {
        // Only the newest batch is reported. When nothing was sent the result is an empty string
        // and last keeps the batch from before, so check the returned names before reading last.
        state->storeBinding()._flushStore();
        if (fake->batches.empty())
            return QString();
        QString names = opNames(fake->batches.back());
        last = fake->batches.back();
        fake->batches.clear();
        return names;
    }
    // The reference points into last and is good until a later flushed() replaces that batch. A
    // batch without a page throws, which fails the test at once instead of handing back a
    // reference to nothing.
    const store::PageOp &pageOp() const
    {
        for (const auto &op : last.ops)
            if (auto page = std::get_if<store::PageOp>(&op))
                return *page;
        throw std::runtime_error("no page");
    }

    store::StoreBatch last;
};

TEST_F(RecordTest, EachWindowLoadRecordsItsPage)
{
    // The list's row for chat 9 has message 3 as its last message, while the summary passed with
    // the page has none. That difference is what lets the check at the end tell which of the two
    // was stored.
    state->chatsState().setChats({summary(9, message(9, 3))});
    const QList<ChatMessage> page{message(5, 1), message(5, 2), message(5, 3, true)};
    // The fields up to usedNow are fed to _storePage, apart from load, which labels the case; ops
    // and those after it are the expected result. For example, "open a stored chat" passes a
    // summary and usedNow true, yet expects neither in the op, because chat 5 is stored already.
    const struct {
        const char *load;
        qint64 chat;
        PageKind kind;
        bool hasNewer, hasOlder;
        std::optional<qint64> after, before;
        bool confirms;
        bool withSummary;
        bool usedNow;
        const char *ops;
        bool live, storedUsedNow, storedSummary;
    } cases[] = {
        {"open a stored chat",
         5,
         PageKind::newest,
         false,
         false,
         {},
         {},
         true,
         true,
         true,
         "PageOp",
         true,
         false,
         false},
        {"open a new chat", 9, PageKind::newest, false, true, {}, {}, true, true, true, "PageOp", true, true, true},
        {"reload a new chat",
         9,
         PageKind::newest,
         false,
         false,
         {},
         {},
         true,
         true,
         false,
         "PageOp",
         true,
         false,
         true},
        {"older messages", 5, PageKind::before, true, true, {}, 1, false, false, false, "PageOp", true, false, false},
        {"newer messages", 5, PageKind::newer, false, true, 3, {}, true, false, false, "PageOp", true, false, false},
        {"around a message", 5, PageKind::around, true, true, {}, {}, true, true, true, "PageOp", true, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.load);
        // Chat 9 must be new in each of its cases, but the case before has just stored it. It is
        // dropped first, and the op from the drop is flushed away so that it can't show up in the
        // names checked below.
        if (c.chat == 9)
            state->storeBinding().recorder().dropChat(9), (void)flushed();
        // The ask number is taken before the page is handed over and settled afterwards, as a real
        // load would do around its request. It lets the recorder tell whether something happened
        // to the chat while the answer was on its way.
        const qint64 asked = state->storeBinding().recorder().ask();
        state->storeBinding()._storePage(
            c.chat, QString(), c.kind, asked, state->guard(), page, c.hasNewer, c.hasOlder, c.after, c.before,
            c.confirms, c.withSummary ? std::optional<ChatSummary>(summary(c.chat)) : std::nullopt, c.usedNow);
        state->storeBinding().recorder().settle(asked);
        // This has to stop the case on a mismatch, since pageOp() would otherwise throw or read an
        // older batch.
        ASSERT_EQ(flushed(), QString::fromLatin1(c.ops));
        const store::PageOp &op = pageOp();
        EXPECT_EQ(op.kind, c.kind);
        EXPECT_EQ(op.hasNewer, c.hasNewer);
        EXPECT_EQ(op.hasOlder, c.hasOlder);
        EXPECT_EQ(op.after, c.after);
        EXPECT_EQ(op.before, c.before);
        EXPECT_EQ(op.live, c.live);
        EXPECT_EQ(op.usedNow, c.storedUsedNow);
        EXPECT_EQ(op.summary.has_value(), c.storedSummary);
        EXPECT_EQ(op.messages.size(), 2) << "pending messages never reach the store";
        if (c.storedSummary) {
            // The chat list's row wins over the one the load brought.
            EXPECT_EQ(op.summary->value("last_message").toObject().value("id").toInteger(), 3);
            EXPECT_EQ(op.sortDate, message(9, 3).date.toMSecsSinceEpoch());
        }
    }
}

TEST_F(RecordTest, PagesFromAnotherHome)
{
    // Chat 6 is stored under kNode, but this page is reported from the own origin. A newest page
    // is proof enough to move the chat; a page of older messages is not.
    const QList<ChatMessage> page{message(6, 1)};
    const struct {
        const char *what;
        PageKind kind;
        bool confirms;
        bool multiHome;
        bool wipedFirst;
        const char *ops;
    } cases[] = {
        {"a newest page moves the chat", PageKind::newest, true, false, false, "RehomeOp PageOp"},
        {"older messages are not recorded", PageKind::before, false, false, false, ""},
        {"a chat several homes list stays", PageKind::newest, true, true, false, ""},
        {"read before a wipe: only the move", PageKind::newest, true, false, true, "WipeChatOp RehomeOp"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier cases may have moved chat 6 or marked it as listed by several homes. Both are
        // put back, and the ops this causes are flushed away before the case begins.
        state->storeBinding().recorder().confirmHome(6, kNode);
        state->origins().setMultiHome({});
        if (c.multiHome)
            state->origins().markMultiHome(6);
        (void)flushed();
        const qint64 asked = state->storeBinding().recorder().ask();
        // The wipe falls between ask() and _storePage(), so the page was read before it. Its
        // messages must not bring wiped history back; only the new home is still recorded, hence
        // RehomeOp without a PageOp.
        if (c.wipedFirst)
            state->storeBinding().recorder().wipeChat(6);
        state->storeBinding()._storePage(6, QString(), c.kind, asked, state->guard(), page, false, false, {},
                                         c.kind == PageKind::before ? std::optional<qint64>(9) : std::nullopt,
                                         c.confirms, summary(6), true);
        state->storeBinding().recorder().settle(asked);
        ASSERT_EQ(flushed(), QString::fromLatin1(c.ops));
        if (QString::fromLatin1(c.ops).endsWith("PageOp")) {
            EXPECT_FALSE(pageOp().live) << "a moved chat is not current";
        }
    }
}

TEST_F(RecordTest, APageOfAnEndedSessionOrWithoutLiveMarkIsHandledApart)
{
    // One ask number serves both pages below, so it is settled only after the second.
    const qint64 asked = state->storeBinding().recorder().ask();
    // A default SessionGuard stands for a session that is over. Its page leaves no op at all,
    // while the same page with the current guard is recorded further down.
    state->storeBinding()._storePage(5, QString(), PageKind::newest, asked, SessionGuard(), {message(5, 1)}, false,
                                     false);
    EXPECT_EQ(flushed(), QString());
    state->sync()._syncFor(QString())._markUnsupported();
    // Flushing here also takes the clamp out of the way, so the next batch holds the page alone.
    EXPECT_EQ(flushed(), QStringLiteral("ClampHomeOp")) << "an origin without a difference clamps its chats";
    state->storeBinding()._storePage(5, QString(), PageKind::newest, asked, state->guard(), {message(5, 1)}, false,
                                     false);
    ASSERT_EQ(flushed(), QStringLiteral("PageOp"));
    EXPECT_FALSE(pageOp().live);
    state->storeBinding().recorder().settle(asked);
}

TEST_F(RecordTest, ChatListsMoveAddAndDropChats)
{
    const QList<ChatSummary> chats{summary(5), summary(6), summary(9, message(9, 4))};
    // Chat 9 has no last message in the origin's list but has message 4 in the merged list that is
    // passed along as well.
    ChatList own{{summary(5), summary(6), summary(9)}, std::nullopt};
    // The own origin lists 6 now; 9 is new; 7 was removed but lives on a home not fetched.
    state->storeBinding().recorder().chatRow(7, 0, std::nullopt, kNode);
    state->storeBinding().recorder().chatRow(8, 0, std::nullopt, QString());
    (void)flushed();
    state->chatsState().setChats(chats);
    // Only the own origin answered, and 7 and 8 are both reported as removed. Chat 8 is stored
    // there, so its absence counts and it is dropped; 7 is stored at kNode, which was not asked,
    // so it stays. Chat 6 moves from kNode to the own origin, which gives the RehomeOp.
    state->storeBinding()._storeLists({{QString(), own}}, {{5, {QString()}}, {6, {QString()}}, {9, {QString()}}},
                                      {7, 8}, false, chats);
    ASSERT_EQ(flushed(), QStringLiteral("RehomeOp ChatRowOp DropChatOp ChatRowOp"));
    EXPECT_EQ(state->storeBinding().recorder().storeHome(6), QString());
    EXPECT_EQ(state->storeBinding().recorder().storeHome(9), QString());
    EXPECT_EQ(state->storeBinding().recorder().storeHome(7), kNode) << "its home was not fetched";
    EXPECT_FALSE(state->storeBinding().recorder().storeHome(8)) << "missing from its stored home's list";
}

TEST_F(RecordTest, AFailedOwnListMovesNothing)
{
    // The own origin's entry is nullopt, a failed fetch, which differs from an empty list that did
    // arrive. Chat 5 is stored there but now listed by kNode, so it is marked as having several
    // homes instead of being moved. Chat 6 is listed by the home it is stored under and gets no
    // mark.
    ChatList node{{summary(5)}, std::nullopt};
    state->storeBinding()._storeLists({{QString(), std::nullopt}, {kNode, node}}, {{5, {kNode}}, {6, {kNode}}}, {},
                                      true, {summary(5), summary(6)});
    EXPECT_EQ(flushed(), QString());
    EXPECT_TRUE(state->origins().multiHome().contains(5)) << "its stored home no longer lists it";
    EXPECT_FALSE(state->origins().multiHome().contains(6));

    // A complete refresh where every home answered starts the set over.
    state->storeBinding()._storeLists({{QString(), ChatList{}}, {kNode, node}}, {}, {}, true, {});
    EXPECT_TRUE(state->origins().multiHome().isEmpty());
}

TEST_F(RecordTest, SummariesKeepOnlyStorableLastMessages)
{
    ChatSummary row = summary(5, message(5, 12, true));
    row.read = ReadState{1, 2, 3};
    state->chatsState().setChats({row});
    // Of the three messages, 12 is pending and 11 is marked deleted just below, so the stored
    // summary has to fall back to 10. The sort date follows that message too, not the pending one.
    state->chatsState().putWindow(5, {message(5, 10), message(5, 11), message(5, 12, true)}, true);
    state->storeBinding().markDeleted(5, 11);
    // These read marks are newer than the {1, 2, 3} in the row, and the stored summary must carry
    // them.
    state->chatsState()._sawReads(5, ReadState{10, 0, 1});
    state->origins().recordHome(6, kNode);
    state->storeBinding().markHomesDirty();
    state->storeBinding()._summaryChanged(5);
    // Reporting the same chat twice before a flush still yields a single ChatRowOp.
    state->storeBinding()._summaryChanged(5);
    state->storeBinding()._summaryChanged(77); // not listed: skipped
    ASSERT_EQ(flushed(), QStringLiteral("HomesOp ChatRowOp"));
    const auto &chatRow = std::get<store::ChatRowOp>(last.ops[1]);
    ASSERT_TRUE(chatRow.summary);
    const ChatSummary stored = ChatSummary::fromJson(*chatRow.summary);
    ASSERT_TRUE(stored.lastMessage);
    EXPECT_EQ(stored.lastMessage->id, 10);
    EXPECT_EQ(stored.read, (ReadState{10, 0, 1}));
    EXPECT_EQ(chatRow.sortDate, message(5, 10).date.toMSecsSinceEpoch());
}

TEST_F(RecordTest, SavedDifferences)
{
    SavedDiff diff;
    // Message 2 is pending, the others are not.
    diff.messages = {message(kUser, 1), message(kUser, 2, true), message(kUser, 3)};
    diff.deleted = {4};
    diff.tooLong = true;
    diff.known = true;
    diff.stale = {5};
    diff.lastMessage = message(kUser, 3);
    state->storeBinding().markDeleted(kUser, 3);

    state->storeBinding()._storeSaved(kNode, diff);
    EXPECT_EQ(flushed(), QString()) << "only the home origin carries the Saved chat";
    state->storeBinding()._storeSaved(QString(), diff);
    // One difference becomes several ops in a fixed order, with a chat row ahead of the messages
    // and another after them. The closing row carries the last message, which is why the check
    // below reads the final op.
    EXPECT_EQ(flushed(), QStringLiteral("ChatRowOp PutOp DeleteOp TooLongOp ChatRowOp"));
    const auto &row = std::get<store::ChatRowOp>(last.ops.back());
    EXPECT_EQ(row.summary->value("last_message").toObject().value("id").toInteger(), 3);
}

TEST_F(RecordTest, DeletesGoToTheStoredHome)
{
    // _storeDelete takes no home; the binding looks it up. For chat 6 that gives kNode, checked on
    // the first op.
    state->storeBinding()._storeDelete(6, 1);
    state->storeBinding()._storeDelete(kUser, 2);
    state->storeBinding()._storeDelete(99, 3); // not stored: nothing
    ASSERT_EQ(flushed(), QStringLiteral("DeleteOp ChatRowOp DeleteOp"));
    EXPECT_EQ(std::get<store::DeleteOp>(last.ops[0]).home, kNode);
}

TEST_F(RecordTest, ReadsComeFromTheStoredHomeOnly)
{
    fake->window = store::StoreWindow{{message(5, 1).toJson(), message(5, 2).toJson()}, true, true};
    QStringList asked;
    // The callback notes which home it was given, so the test can see both the home chosen and
    // whether a read was tried at all. For chat 99 it must not be called, and the count stays at
    // 1.
    const auto read = [&](QString home) -> QCoro::Task<std::optional<store::StoreWindow>> {
        asked << home;
        return fake->openNewest(5, home);
    };
    auto window = await(state->storeBinding()._readStore(6, read));
    ASSERT_TRUE(window);
    EXPECT_EQ(asked, QStringList{kNode});
    EXPECT_FALSE(await(state->storeBinding()._readStore(99, read))) << "a chat the store does not keep";
    EXPECT_EQ(asked.size(), 1);

    // Message 2 is marked deleted after the window was read, so _fromStore has to filter against
    // the marks as they are when the messages are shown.
    state->storeBinding().markDeleted(5, 2);
    const QList<ChatMessage> shown = state->storeBinding()._fromStore(5, *window);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].id, 1);

    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // exception then travels inside the task, as from a real store, and _readStore must turn it
    // into "no window".
    const auto failing = [](QString) -> QCoro::Task<std::optional<store::StoreWindow>> {
        throw store::StoreClosed();
        co_return std::nullopt;
    };
    EXPECT_FALSE(await(state->storeBinding()._readStore(5, failing)));
}

} // namespace
} // namespace doz::test
