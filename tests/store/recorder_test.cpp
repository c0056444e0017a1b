// The recorder: numbering, fences and clamps against outstanding reads, mark holds and batches.

#include "store_test_support.h"

#include "store/store_recorder.h"

namespace doz::store::test {
namespace {

const QString kNode = QStringLiteral("https://node.example");

// Runs a StoreRecorder without a database: tests call its recording methods, take the queue as a
// batch and compare op names, numbers and marks.
class Recorder : public ::testing::Test {
protected:
    // Hands the test's marks and counts what was queued.
    struct Host final : StoreRecorderHost {
        // A reference and not a copy, because tests change marks between batches and take() has to
        // see the current ones.
        Recorder &test;
        explicit Host(Recorder &test) : test(test) {}
        std::map<QString, std::optional<StoreMark>> currentMarks() const override { return test.marks; }
        void queued() override { ++test.queuedCalls; }
    };
    // Declared first, so it is built before marks and queuedCalls and destroyed after them. The
    // host must therefore not be called while rec is constructed or destroyed.
    StoreRecorder rec{std::make_unique<Host>(*this)};
    std::map<QString, std::optional<StoreMark>> marks;
    int queuedCalls = 0;

    // Empties the queue as a side effect and clears marks first, so a test that needs marks has to
    // set them again. No batch gives an empty list.
    std::vector<StoreOp> ops()
    {
        marks.clear();
        auto b = rec.take(1);
        return b ? b->ops : std::vector<StoreOp>{};
    }
    // Writes each op as name:number, such as PutOp:2, so that one comparison covers kind, order
    // and numbering.
    static QString names(const std::vector<StoreOp> &ops)
    {
        QStringList out;
        for (const StoreOp &op : ops)
            out << QStringLiteral("%1:%2").arg(QString::fromLatin1(opName(op))).arg(opSeq(op));
        return out.join(' ');
    }
};

// ask() returns the last number given out, 0 at first and 3 after the wipe, and uses none up
// itself.
TEST_F(Recorder, NumbersStartAtOneAndAskReadsWithoutMoving)
{
    EXPECT_EQ(rec.ask(), 0);
    rec.put(1, QString(), msg(10), 5);
    rec.wipeChat(2);
    EXPECT_EQ(rec.ask(), 3);
    // First sight of chat 1 queues its row; the wipe fences and queues under one number.
    EXPECT_EQ(names(ops()), "ChatRowOp:1 PutOp:2 WipeChatOp:3");
    // The host is told once per op: twice for the put with its row, once for the wipe.
    EXPECT_EQ(queuedCalls, 3);
    // Forgets the chats but keeps the counter. Number 4 is used up from here on without an op,
    // which is why the next op is 5.
    rec.reset();
    rec.usedAt(1, 1); // forgotten chat: nothing
    rec.filesGone({});
    rec.block({});
    rec.filesGone({QStringLiteral("f1")});
    EXPECT_EQ(names(ops()), "FilesGoneOp:5"); // numbers are never reused
}

// A fence carries the number of the call that set it, and mayWrite() refuses a read asked at a
// lower one. A wipe after the ask gets a higher number and stops the read; a wipe before it has
// the very number ask() then returns, so the read may write. Chat 1 is stored under kNode, so
// fences on chat 2 or on the empty home do not touch it.
TEST_F(Recorder, FencesStopOnlyReadsThatBeganBeforeThem)
{
    struct Case {
        const char *name;
        std::function<void(StoreRecorder &)> before; // runs before the ask
        std::function<void(StoreRecorder &)> after;  // runs after the ask
        bool mayWrite;
    };
    // For tooLong() the flag decides: false fences the chat, while true, given with the stale ids,
    // lets the page through and leaves it to the store to skip those ids.
    const Case cases[] = {
        {"nothing", {}, {}, true},
        {"wipe after the ask", {}, [](StoreRecorder &r) { r.wipeChat(1); }, false},
        {"wipe before the ask", [](StoreRecorder &r) { r.wipeChat(1); }, {}, true},
        {"wipe of another chat", {}, [](StoreRecorder &r) { r.wipeChat(2); }, true},
        {"drop of the chat", {}, [](StoreRecorder &r) { r.dropChat(1); }, false},
        {"home dropped before the ask", [](StoreRecorder &r) { r.dropHome(kNode, std::nullopt); }, {}, true},
        {"home dropped after the ask", {}, [](StoreRecorder &r) { r.dropHome(kNode, std::nullopt); }, false},
        {"other home dropped", {}, [](StoreRecorder &r) { r.dropHome(QString(), std::nullopt); }, true},
        {"moved home", {}, [](StoreRecorder &r) { r.confirmHome(1, QString()); }, false},
        {"home confirmed unchanged", {}, [](StoreRecorder &r) { r.confirmHome(1, kNode); }, true},
        {"evicted chat", {}, [](StoreRecorder &r) { r.fenceChat(1); }, false},
        {"clear all", {}, [](StoreRecorder &r) { r.clearAll(); }, false},
        {"too long, unknown", {}, [](StoreRecorder &r) { r.tooLong(1, kNode, false); }, false},
        {"too long, known", {}, [](StoreRecorder &r) { r.tooLong(1, kNode, true, {3}); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder per case keeps fences from carrying over. It has no host, so recording
        // has to work without one.
        StoreRecorder r(nullptr);
        r.chatRow(1, 1, std::nullopt, kNode);
        if (c.before)
            c.before(r);
        const qint64 asked = r.ask();
        if (c.after)
            c.after(r);
        EXPECT_EQ(r.mayWrite(1, asked), c.mayWrite);
        r.settle(asked);
        // Once no read is out, a new one may write.
        EXPECT_TRUE(r.mayWrite(1, r.ask()));
    }
}

// A clamp is milder than a fence: the messages of a read that began before it may still be
// written, but the page no longer proves the chat complete up to the head. page() therefore queues
// it with live turned off and leaves headLive false. A live page asked after the clamp sets
// headLive, and clampHome() clears it again.
TEST_F(Recorder, AClampKeepsThePageWrittenButNotHeadLive)
{
    rec.chatRow(1, 1, std::nullopt, QString());
    const qint64 asked = rec.ask();
    rec.tooLong(1, QString(), true, {7});
    EXPECT_TRUE(rec.mayWrite(1, asked));
    EXPECT_TRUE(rec.clampedSince(1, asked));
    rec.page(StorePage{1, QString(), PageKind::newest, asked, {msg(1)}, {}, {}, false, false, true});
    EXPECT_FALSE(rec.headLive(1));
    auto queued = ops();
    ASSERT_TRUE(std::holds_alternative<PageOp>(queued.back()));
    EXPECT_FALSE(std::get<PageOp>(queued.back()).live);

    rec.settle(asked);
    const qint64 later = rec.ask();
    rec.page(StorePage{1, QString(), PageKind::newest, later, {msg(1)}, {}, {}, false, false, true});
    EXPECT_TRUE(rec.headLive(1));
    rec.clampHome(QString(), {});
    EXPECT_FALSE(rec.headLive(1));
}

// ask() does not advance the counter, so two reads can share a number. The recorder counts them,
// and each settle() takes one away; until the second, the low water stays and the wipe still
// blocks b.
TEST_F(Recorder, TwoReadsAtOneNumberStayOutstandingUntilBothSettle)
{
    const qint64 a = rec.ask(), b = rec.ask();
    ASSERT_EQ(a, b);
    rec.wipeChat(1);
    rec.settle(a);
    EXPECT_EQ(rec.lowWater(), a);
    EXPECT_FALSE(rec.mayWrite(1, b));
    rec.settle(b);
    rec.settle(b); // not outstanding: only prunes
    EXPECT_EQ(rec.lowWater(), std::nullopt);
    rec.put(1, QString(), msg(1), 0);
    // The batch takes its low water from the outstanding reads. Without one the store may forget
    // past deletes, as no read can bring them back.
    EXPECT_EQ(rec.take(1)->lowWater, std::nullopt);
}

// Chat 1 is stored under the empty home, so a reaction or delete reported for kNode must not
// change its messages. Each becomes a TouchOp instead, blind for the reaction and gone for the
// delete, and the stored home stays as it was.
TEST_F(Recorder, WritesUnderAForeignHomeOnlyTouch)
{
    rec.put(1, QString(), msg(10), 5);
    rec.reaction(1, kNode, 10, QStringLiteral("👍"));
    rec.deleteMessage(1, kNode, 11);
    const auto queued = ops();
    EXPECT_EQ(names(queued), "ChatRowOp:1 PutOp:2 TouchOp:3 TouchOp:4");
    EXPECT_EQ(std::get<TouchOp>(queued[2]).kind, TouchKind::blind);
    EXPECT_EQ(std::get<TouchOp>(queued[3]).kind, TouchKind::gone);
    EXPECT_EQ(rec.storeHome(1), QString());
}

TEST_F(Recorder, AHeldHomesMarkStaysOutOfBatchesUntilReleased)
{
    // Only the addresses of a and b matter: they stand for two separate holders of one home.
    int a = 0, b = 0;
    const StoreMark own{QStringLiteral("e"), 1}, node{QStringLiteral("e"), 2};
    rec.hold(kNode, &a);
    rec.hold(kNode, &b);
    // Marks need an op to travel with, so each call records a lost file. The home whose mark is
    // nullopt is left out of the batch.
    const auto batchMarks = [&] {
        marks = {{QString(), own}, {kNode, node}, {QStringLiteral("https://none"), std::nullopt}};
        rec.filesGone({QStringLiteral("f")});
        return rec.take(3)->marks;
    };
    EXPECT_EQ(batchMarks(), (std::map<QString, StoreMark>{{QString(), own}}));
    // One of two holders lets go; the mark has to wait for the other.
    rec.release(kNode, &a);
    EXPECT_EQ(batchMarks().count(kNode), 0u);
    rec.release(kNode, &b);
    EXPECT_EQ(batchMarks().count(kNode), 1u);

    rec.hold(kNode, &a);
    EXPECT_EQ(batchMarks().count(kNode), 0u);
    // Ends the hold for its holders and returns them, so the next batch carries the mark. With no
    // hold in place it returns nullopt.
    EXPECT_EQ(rec.tookMark(kNode), (std::set<StoreRecorder::Holder>{&a}));
    EXPECT_EQ(batchMarks().count(kNode), 1u);
    EXPECT_EQ(rec.tookMark(kNode), std::nullopt);
}

// A mark says how far the stored data goes, so after a lost op any later mark would cover a hole.
// The block outlasts single batches, hence the check twice in a row, and ends with reset().
TEST_F(Recorder, AfterDiscardedOpsNoBatchCarriesAMarkUntilReset)
{
    const StoreMark own{QStringLiteral("e"), 7};
    const auto batchMarks = [&] {
        marks = {{QString(), own}};
        rec.put(1, QString(), msg(20), 5);
        return rec.take(2)->marks;
    };
    EXPECT_EQ(batchMarks().size(), 1u);
    rec.discard(); // nothing queued: nothing lost
    EXPECT_EQ(batchMarks().size(), 1u);

    // The store could not take message 21: no later mark may claim it.
    marks = {{QString(), own}};
    rec.put(1, QString(), msg(21), 6);
    rec.discard();
    EXPECT_EQ(rec.take(2), std::nullopt);
    EXPECT_TRUE(batchMarks().empty());
    EXPECT_TRUE(batchMarks().empty());
    rec.reset();
    EXPECT_EQ(batchMarks().size(), 1u);
}

// Marks only ride along with ops: take() gives nothing for an empty queue, whatever marks the host
// has. Its argument is handed on as the batch's epoch.
TEST_F(Recorder, MarksAloneNeverMakeABatch)
{
    marks = {{QString(), StoreMark{QStringLiteral("e"), 9}}};
    EXPECT_EQ(rec.take(1), std::nullopt);
    rec.homes({{1, QString()}});
    rec.homes({{1, QString()}}); // the same map again: nothing
    const auto b = rec.take(4);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->epoch, 4);
    EXPECT_EQ(b->ops.size(), 1u);
    EXPECT_EQ(b->marks.size(), 1u);
    EXPECT_EQ(rec.take(4), std::nullopt); // the queue was emptied
}

// Calls for an unknown chat, during loading or under another home are dropped before they take a
// number, so the first op that gets through is still number 1.
TEST_F(Recorder, RowsAndUseTimesNeedAKnownChatAndNoLoading)
{
    rec.chatRow(1, 1, std::nullopt); // unknown chat, no home
    rec.usedAt(1, 5);
    EXPECT_EQ(names(ops()), "");
    rec.load({StoreChat{1, kNode, std::nullopt, true}, StoreChat{-2, QString(), std::nullopt, false}});
    EXPECT_TRUE(rec.headLive(1));
    rec.setLoading(true);
    rec.usedAt(1, 5);
    rec.chatRow(1, 1, std::nullopt);
    EXPECT_EQ(names(ops()), "");
    rec.setLoading(false);
    rec.chatRow(1, 1, std::nullopt, QString()); // another home than the stored one
    rec.usedAt(1, 5);
    // Queues a single wipe although two chats are loaded, so it does not go over all known chats.
    rec.unblockAllGroups();
    EXPECT_EQ(names(ops()), "UsedAtOp:1 WipeChatOp:2");
}

// Leaves nothing to take and refuses no read, not even one with asked 0 after a wipe. Here each
// ask() does move the number, 0 and then 1, unlike in StoreRecorder.
TEST(NoRecorder, RecordsNothingAndCountsAsks)
{
    NoStoreRecorder rec;
    rec.put(1, QString(), msg(1), 0);
    rec.wipeChat(1);
    EXPECT_FALSE(rec.confirmHome(1, QString()));
    EXPECT_EQ(rec.take(1), std::nullopt);
    EXPECT_EQ(rec.ask(), 0);
    EXPECT_EQ(rec.ask(), 1);
    EXPECT_TRUE(rec.mayWrite(1, 0));
    EXPECT_EQ(rec.storeHome(1), std::nullopt);
}

} // namespace
} // namespace doz::store::test
