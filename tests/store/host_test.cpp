// The worker's message loop, driven message by message: retries, held batches, the stop rule,
// repair of a damaged file, eviction for space and stepped eviction.

#include "fake_faults.h"
#include "store_test_support.h"

#include "store/store_evict.h"
#include "store/store_host.h"

#include <deque>

namespace doz::store::test {
namespace {

// SQLite's result code SQLITE_BUSY.
constexpr int kBusy = 5;

// The fixture is the host's outbox and runs it on the test's own thread. Replies and events are
// collected for inspection, and messages the host posts to itself wait in own until turn()
// delivers one, so a test decides what happens between two steps.
class Host : public ::testing::Test, public StoreHost::Outbox {
protected:
    // The open request has to succeed before the second connection is made. Reading through check
    // shows what the host has committed, not what it merely has in progress.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("7.db"));
        host = std::make_unique<StoreHost>(StoreInit{path, kUser, kOrigin, std::nullopt, std::nullopt, faults}, *this);
        request(QStringLiteral("open"));
        ASSERT_TRUE(std::holds_alternative<StoreBoot>(replies.back().payload));
        check = std::make_shared<Db>(path);
    }
    void TearDown() override
    {
        check.reset();
        host.reset();
    }

    void toUi(StoreMessage m) override
    {
        if (m.name == QLatin1String("reply"))
            replies.push_back(std::move(m));
        else
            events.push_back(std::move(m));
    }
    void toSelf(StoreMessage m) override { own.push_back(std::move(m)); }
    void end() override { ended = true; }

    // Gives the payload of the newest reply. If the host does not answer, that is the reply to an
    // earlier request, so a test for silence must compare the number of replies instead.
    StorePayload request(const QString &op, StorePayload payload = {})
    {
        host->handle({op, ++calls, std::move(payload)});
        return replies.empty() ? StorePayload{} : replies.back().payload;
    }
    void post(StoreBatch b) { host->handle({QStringLiteral("batch"), 0, std::move(b)}); }
    // Handles the next message the host posted to itself; false when none waits.
    bool turn()
    {
        if (own.empty())
            return false;
        // Taken off the queue before it is handled, because the handler may post the next step.
        StoreMessage m = std::move(own.front());
        own.pop_front();
        host->handle(m);
        return true;
    }
    QStringList eventNames() const
    {
        QStringList out;
        for (const StoreMessage &m : events)
            out << m.name;
        return out;
    }

    // Chat 1 with the given messages, and the own home's mark at pts.
    StoreBatch batch(std::initializer_list<qint64> ids, qint64 epoch = 0, qint64 pts = 0)
    {
        StoreBatch b;
        b.epoch = epoch;
        // Each batch brings its own chat row, so it can land without an earlier one. A batch
        // therefore holds one operation more than it has ids.
        b.ops.push_back(ChatRowOp{++seq, 1, QString(), std::nullopt, 1});
        for (qint64 id : ids)
            b.ops.push_back(PutOp{++seq, 1, QString(), msg(id)});
        if (pts)
            b.marks[QString()] = StoreMark{QStringLiteral("e"), pts};
        return b;
    }
    // Many messages of one chat, so that eviction has something to take.
    void fill(qint64 chat, int count)
    {
        StoreBatch b;
        b.ops.push_back(ChatRowOp{++seq, chat, QString(), std::nullopt, 1});
        for (int i = 1; i <= count; ++i)
            b.ops.push_back(PutOp{++seq, chat, QString(), msg(i, QString(400, QChar(0x1EA1)))});
        post(b);
    }
    qint64 count() { return scalar(*check, "SELECT count(*) FROM msg"); }

    QTemporaryDir dir;
    QString path;
    std::shared_ptr<FakeFaults> faults = std::make_shared<FakeFaults>();
    std::unique_ptr<StoreHost> host;
    std::shared_ptr<Db> check;
    std::vector<StoreMessage> replies, events;
    std::deque<StoreMessage> own;
    bool ended = false;
    qint64 calls = 0, seq = 0;
};

TEST_F(Host, TheThirdBatchLandsAsTheMergeOfTheHeldOnes)
{
    // A busy batch is tried twice before it counts as one failure, so four codes fail two batches.
    faults->failApplies({kBusy, kBusy, kBusy, kBusy});
    post(batch({1}, 0, 10));
    EXPECT_EQ(host->failures(), 1);
    post(batch({2}, 0, 20));
    EXPECT_EQ(host->failures(), 2);
    ASSERT_TRUE(host->held());
    // Two batches of a chat row and one put each.
    EXPECT_EQ(host->held()->ops.size(), 4u);
    EXPECT_EQ(ids(*check, 1), "");

    post(batch({3}, 0, 30));
    EXPECT_EQ(ids(*check, 1), "1 2 3");
    EXPECT_EQ(scalar(*check, "SELECT pts FROM marks WHERE home = 0"), 30); // the newest mark wins
    EXPECT_EQ(host->failures(), 0);
    EXPECT_FALSE(host->held());
    // The fake records a batch once it gets past the injected codes, so the failed tries leave no
    // entry and the merged batch is the sole one.
    ASSERT_EQ(faults->applied().size(), 1u);
    EXPECT_EQ(faults->applied().front().ops.size(), 6u);
}

TEST_F(Host, AHeldBatchOfAnotherEpochIsDiscarded)
{
    faults->failApplies({kBusy, kBusy});
    post(batch({1}, 0));
    post(batch({2}, 1));
    EXPECT_EQ(ids(*check, 1), "2");
    // A batch of an older epoch is refused without writing, and counts as a success.
    faults->failApplies({kBusy, kBusy});
    // Fails both tries and is held under epoch 1. The epoch 0 batch that follows discards it, so
    // neither 3 nor 4 is stored.
    post(batch({3}, 1));
    post(batch({4}, 0));
    EXPECT_EQ(ids(*check, 1), "2");
    EXPECT_EQ(host->failures(), 0);
}

TEST_F(Host, ThreeFailuresInARowStopWritingForGoodWithTheirCause)
{
    for (const int code : {kSqliteFull, kSqliteIoErr, kBusy}) {
        SCOPED_TRACE(code);
        // A stopped host does not write again, so each cause gets a fresh host over the same file.
        // The fault queue is shared by the rounds.
        SetUp();
        // Enough codes for two tries of each of the three batches.
        faults->failApplies({code, code, code, code, code, code});
        post(batch({1}));
        post(batch({2}));
        EXPECT_FALSE(host->stopped());
        post(batch({3}));
        ASSERT_TRUE(host->stopped());
        ASSERT_EQ(events.back().name, "stopped");
        EXPECT_EQ(std::get<StoreStopped>(events.back().payload).code, code);
        EXPECT_FALSE(host->held());

        const int tries = faults->tries();
        post(batch({4}));
        EXPECT_EQ(faults->tries(), tries); // dropped without a try
        // After the stop a read is still answered, but with an empty payload, while stats keep
        // working.
        EXPECT_TRUE(std::holds_alternative<std::monostate>(
            request(QStringLiteral("read"), StoreRead{ReadKind::newest, 1, 0, 60, QString()})));
        EXPECT_TRUE(std::holds_alternative<StoreStats>(request(QStringLiteral("stats"))));
        // Cleared so that the next round's look at the last event cannot find this round's.
        replies.clear();
        events.clear();
        TearDown();
    }
}

// Size alone stops the host here, at the first failure instead of the third. The text is
// kStopBytes of one-byte characters, and the other fields push the batch over the limit.
TEST_F(Host, AHeldBatchOverFiveMebibytesStopsAtOnce)
{
    faults->failApplies({kBusy, kBusy});
    StoreBatch big = batch({});
    big.ops.push_back(PutOp{++seq, 1, QString(), msg(1, QString(kStopBytes, QLatin1Char('x')))});
    post(big);
    EXPECT_EQ(host->failures(), 1);
    EXPECT_TRUE(host->stopped());
}

// The worker rejects a whole batch for one malformed message. The host therefore has to leave out
// the bad operation and apply the others with the marks, without counting a failure.
TEST_F(Host, ABadOperationIsDroppedAndTheRestLands)
{
    LogCapture log;
    StoreBatch b = batch({1}, 0, 10);
    b.ops.push_back(PutOp{++seq, 1, QString(), QJsonObject{{"text", "không có id"}}});
    b.ops.push_back(PutOp{++seq, 1, QString(), msg(3)});
    post(b);
    EXPECT_EQ(ids(*check, 1), "1 3");
    EXPECT_EQ(scalar(*check, "SELECT pts FROM marks WHERE home = 0"), 10);
    EXPECT_EQ(host->failures(), 0);
    EXPECT_FALSE(host->held());
    EXPECT_TRUE(log.lines().join('\n').contains("zazazid: store write: dropped PutOp"))
        << log.lines().join('\n').toStdString();

    // Later batches are not poisoned by it.
    post(batch({4}));
    EXPECT_EQ(ids(*check, 1), "1 3 4");
    EXPECT_FALSE(host->stopped());
}

TEST_F(Host, ADroppedOperationLeavesNoRangeItsChatDoesNotHold)
{
    // The chat's newest page, live: its segment is open towards the newest message.
    StoreBatch first = batch({});
    // Braces evaluate from left to right, so the third field gets the seq that was just raised,
    // the same value as the first.
    PageOp page{++seq, 1, seq, {}, PageKind::newest};
    for (int i = 1; i <= 3; ++i)
        page.messages << msg(i);
    page.live = true;
    first.ops.push_back(page);
    post(first);
    ASSERT_EQ(segs(*check, 1), "[0,OPEN]");

    StoreBatch b = batch({}, 0, 10);
    b.ops.push_back(PutOp{++seq, 1, QString(), msg(4)});
    // While the segment is open it covers id 5 and whatever follows. Losing an operation there
    // without closing it would make the store claim messages it does not hold.
    b.ops.push_back(PutOp{++seq, 1, QString(), QJsonObject{{"id", 5.5}, {"text", "không phải số nguyên"}}});
    b.ops.push_back(PutOp{++seq, 1, QString(), msg(6)});
    post(b);
    EXPECT_EQ(ids(*check, 1), "1 2 3 4 6");
    EXPECT_EQ(scalar(*check, "SELECT pts FROM marks WHERE home = 0"), 10); // the marks still land
    // The segment no longer reaches past what is stored, and the chat is no longer live: the range
    // is fetched again.
    EXPECT_EQ(segs(*check, 1), "[0,4] [6,6]"); // closed at the drop; what came after stands alone
    EXPECT_EQ(scalar(*check, "SELECT head_live FROM chats WHERE chat = ?", 1), 0);
    EXPECT_EQ(invariantProblems(*check), QString());
}

TEST_F(Host, ADamagedFileFoundByAReadIsRebuilt)
{
    post(batch({1, 2}));
    faults->failReads({kSqliteCorrupt});
    EXPECT_TRUE(std::holds_alternative<std::monostate>(
        request(QStringLiteral("read"), StoreRead{ReadKind::newest, 1, 0, 60, QString()})));
    EXPECT_EQ(eventNames(), QStringList{"rebuilt"});
    // The old connection belongs to the file that was replaced.
    check = std::make_shared<Db>(path);
    EXPECT_EQ(count(), 0);
    post(batch({3}));
    EXPECT_EQ(ids(*check, 1), "3");
}

TEST_F(Host, AFullDiskEvictsToEightNinthsOfTheUsedBytesThenTriesAgain)
{
    fill(5, 2000);
    const qint64 before = count();
    // Measured before the failure, because the expected limit is worked out from the usage at that
    // moment.
    const qint64 used = StoreEvictor(check, path).usedBytes();
    // One code fails the first try, and the try after the eviction goes through.
    faults->failApplies({kSqliteFull});
    post(batch({1}));
    ASSERT_EQ(faults->evictions().size(), 1u);
    // By evictPlan's nine tenths, this limit aims at four fifths of the usage: 900 used gives
    // limit 800 and target 720.
    EXPECT_EQ(faults->evictions().front(), std::make_pair(used * 8 / 9, true));
    EXPECT_LT(count(), before);
    EXPECT_EQ(ids(*check, 1), "1");
    EXPECT_EQ(host->failures(), 0);
}

TEST_F(Host, EvictionTakesOneStepPerTurnAndStaleStepsDoNothing)
{
    fill(5, 2000);
    request(QStringLiteral("limit"), StoreLimit{300'000});
    // Setting the limit just queues the first step; nothing is deleted until turn().
    ASSERT_EQ(own.size(), 1u);
    const qint64 before = count();
    ASSERT_TRUE(turn());
    ASSERT_EQ(eventNames(), QStringList{"cleaning"});
    const auto first = std::get<StoreCleaning>(events.back().payload);
    EXPECT_EQ(before - count(), first.deleted);
    ASSERT_EQ(own.size(), 1u); // the next step waits behind whatever comes meanwhile
    EXPECT_TRUE(std::get<StoreStats>(request(QStringLiteral("stats"))).running);

    // No limit: the run is cancelled and the step left in the queue is stale.
    events.clear();
    request(QStringLiteral("limit"), StoreLimit{std::nullopt});
    EXPECT_EQ(eventNames(), QStringList{"cleaning"});
    // A cleaning event with an empty payload marks the end of a run.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(events.back().payload));
    const qint64 left = count();
    events.clear();
    while (turn()) {
    }
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(count(), left);
    EXPECT_FALSE(std::get<StoreStats>(request(QStringLiteral("stats"))).running);
}

TEST_F(Host, CloseIsTheLastMessage)
{
    post(batch({1}));
    request(QStringLiteral("close"));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(host->ended());
    const size_t sent = replies.size();
    // The host stays silent after close, so the reply count is compared, not the returned payload.
    request(QStringLiteral("stats"));
    EXPECT_EQ(replies.size(), sent);
    EXPECT_EQ(ids(*check, 1), "1");
}

} // namespace
} // namespace doz::store::test
