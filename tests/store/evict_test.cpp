/*
 * Checks how a store is cut down to a byte limit, measured, recreated and wiped chat by chat.
 * Tests write messages through the fixture's worker, then build a StoreEvictor on the same
 * connection and path. A run from evict(limit) is pulled with next() until it yields nothing, and
 * the tables can be inspected between two steps. Rows, segments and chat counters have to change
 * together, which invariantProblems confirms by returning an empty string.
 */
#include "store_test_support.h"

#include "store/store_evict.h"

#include <QFileInfo>

namespace doz::store::test {
namespace {

class Evict : public StoreTest {
protected:
    StoreEvictor evictor() { return StoreEvictor(db, path); }

    // Puts the ids from..to, both ends included, as one batch. The filler U+1EA1 takes three bytes
    // in UTF-8, so 400 characters make 1200 bytes of text.
    void messages(qint64 chat, qint64 from, qint64 to, int textLength = 20)
    {
        std::vector<StoreOp> ops;
        for (qint64 i = from; i <= to; ++i)
            ops.push_back(PutOp{++seq, chat, {}, msg(i, QString(textLength, QChar(0x1EA1)))});
        apply(ops);
    }
};

// The target is nine tenths of the limit, and the estimate is the share of messages that must go:
// (150 - 90) / 150 of 100,000 is 40,000. For limit 1000 the target is 900, and 101 / 1001 of 3
// messages is about 0.3, hence 1.
TEST(EvictPlanTest, TargetAndFirstEstimate)
{
    const EvictPlan p = evictPlan(100'000'000, 150'000'000, 100'000);
    EXPECT_EQ(p.target, 90'000'000);
    EXPECT_EQ(p.estimate, 40'000);
    EXPECT_EQ(evictPlan(1000, 1001, 3).estimate, 1); // rounded up
}

TEST_F(Evict, NothingToDoYieldsNoStep)
{
    chat(5);
    auto ev = evictor();
    EXPECT_EQ(ev.evict(1).next(), std::nullopt); // no message at all
    messages(5, 1, 3);
    // Usage equal to the limit counts as within it.
    EXPECT_EQ(ev.evict(ev.usedBytes()).next(), std::nullopt);
    EXPECT_EQ(ids(*db, 5), "1 2 3");
}

// Least recently used first (never used counts from the sort date, then older sort date, then
// smaller id); at most 500 per step; the 200 newest chats keep their 60 newest messages.
TEST_F(Evict, StepsTakeChatsInOrderAndSpareProtectedOnes)
{
    // These 199 chats and chat 7 have the newest sort dates and fill the 200 protected places,
    // which leaves 30, 40 and 50 outside.
    std::vector<StoreOp> ops;
    for (int i = 0; i < 199; ++i)
        ops.push_back(ChatRowOp{++seq, 1000 + i, QString(), std::nullopt, 10'000 + i});
    ops.push_back(ChatRowOp{++seq, 7, QString(), std::nullopt, 20'000}); // protected
    ops.push_back(ChatRowOp{++seq, 30, QString(), std::nullopt, 2});
    ops.push_back(ChatRowOp{++seq, 40, QString(), std::nullopt, 1});
    ops.push_back(ChatRowOp{++seq, 50, QString(), std::nullopt, 9});
    // Chat 50 goes first (used at 1). Chats 30 and 40 tie at 5, so the older sort date puts 40
    // ahead. Chat 7 comes last.
    ops.push_back(UsedAtOp{++seq, 7, 100});
    ops.push_back(UsedAtOp{++seq, 30, 5});
    ops.push_back(UsedAtOp{++seq, 40, 5});
    ops.push_back(UsedAtOp{++seq, 50, 1});
    apply(ops);
    messages(7, 1, 100);
    messages(30, 1, 600);
    messages(40, 1, 3);
    messages(50, 1, 3);
    // Opens the segment of chat 30 upwards, so emptying the chat must remove an open segment as
    // well.
    db->exec("UPDATE seg SET hi = 9007199254740991 WHERE chat = 30");

    auto ev = evictor();
    // One byte is out of reach, so the run ends when nothing more may be taken.
    auto run = ev.evict(1);
    struct Seen {
        qint64 deleted;
        QList<qint64> emptied;
    };
    std::vector<Seen> seen;
    while (auto step = run.next()) {
        EXPECT_GE(step->estimate, step->deleted);
        seen.push_back({step->deleted, step->emptied});
        EXPECT_EQ(invariantProblems(*db), "");
    }
    ASSERT_EQ(seen.size(), 5u);
    // deleted is a running total, while emptied belongs to its step. Chat 30 needs two steps, 500
    // and then 100; chat 7 gives up 100 - 60 = 40 and is not emptied.
    const Seen expected[] = {{3, {50}}, {6, {40}}, {506, {}}, {606, {30}}, {646, {}}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(seen[i].deleted, expected[i].deleted) << i;
        EXPECT_EQ(seen[i].emptied, expected[i].emptied) << i;
    }
    EXPECT_EQ(scalar(*db, "SELECT min(id) FROM msg WHERE chat = 7"), 41);
    EXPECT_EQ(segs(*db, 7), "[41,100]");
    EXPECT_EQ(segs(*db, 30), "");
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chats WHERE chat IN (30, 40, 50) AND n = 0 AND head_live = 0"), 3);
}

TEST_F(Evict, SegmentsStartAboveTheDeletedIds)
{
    chat(5);
    messages(5, 10, 300);
    messages(5, 305, 700);
    messages(5, 800, 810);
    // Same ranges as the puts left, except that the last one is now open.
    db->exec("DELETE FROM seg; INSERT INTO seg VALUES (5, 0, 10, 300), (5, 0, 305, 700), "
             "(5, 0, 800, 9007199254740991)");
    auto ev = evictor();
    auto run = ev.evict(1);
    const auto step = run.next();
    ASSERT_TRUE(step);
    EXPECT_EQ(step->deleted, 500);
    // Ids 10 to 300 are 291 messages, so 209 more come from the second range: 305 to 513. It now
    // starts at 514.
    EXPECT_EQ(segs(*db, 5), "[514,700] [800,OPEN]");
    EXPECT_EQ(invariantProblems(*db), "");
}

TEST_F(Evict, ReachesTheTargetAndShrinksTheFile)
{
    chat(5);
    messages(5, 1, 3000, 400);
    // Moves the log's pages into the main file, since the size taken below is that of the main
    // file alone.
    db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    auto ev = evictor();
    const qint64 used = ev.usedBytes();
    const qint64 fileBefore = QFileInfo(path).size();
    const qint64 limit = used / 2;
    auto run = ev.evict(limit);
    std::optional<EvictStep> last;
    while (auto step = run.next()) {
        EXPECT_LE(step->deleted - (last ? last->deleted : 0), 500);
        last = step;
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->estimate, last->deleted);
    EXPECT_LE(ev.usedBytes(), limit * 9 / 10);
    // Deleted rows leave free pages inside the file, so giving the space back is a separate call
    // after the run.
    ev.shrink();
    EXPECT_LT(QFileInfo(path).size(), fileBefore);
    EXPECT_EQ(invariantProblems(*db), "");
}

TEST_F(Evict, StatsSharesAddUpToTheFileBytes)
{
    chat(5);
    chat(6);
    chat(8);
    auto ev = evictor();
    StoreStats empty = ev.stats();
    EXPECT_GT(empty.bytes, 0);
    EXPECT_TRUE(empty.chats.isEmpty());
    messages(5, 1, 10);
    messages(6, 1, 30);
    const StoreStats s = ev.stats();
    // Chat 8 has a row but no messages and is left out.
    ASSERT_EQ(s.chats.size(), 2);
    EXPECT_EQ(s.chats.at(0).chat, 6);
    EXPECT_EQ(s.chats.at(0).count, 30);
    EXPECT_NEAR(double(s.chats.at(0).bytes + s.chats.at(1).bytes), double(s.bytes), 1.0);
    EXPECT_FALSE(s.running);
}

TEST_F(Evict, RecreateKeepsChatListHomesMarksAndMeta)
{
    chat(5, "https://b.example", 10);
    chat(6, QString(), 20);
    messages(6, 1, 5);
    apply({UsedAtOp{++seq, 6, 99}, HomesOp{++seq, {{5, "https://b.example"}}}}, std::nullopt,
          {{"https://b.example", {"e", 3}}});
    // Keeps the dump up to the message query and strips a trailing pair of numbers from lines that
    // end in one. Emptied counters are checked separately below.
    const auto keep = [](Db &d) {
        return dumpStore(d).split(QStringLiteral("SELECT rid"))[0].replace(QRegularExpression("\\|\\d+\\|\\d+\\n"),
                                                                           "\n");
    };
    Query(*db, "UPDATE chats SET head_live = 0").run();
    QString created;
    {
        Query q(*db, "SELECT value FROM meta WHERE key = 'created'");
        q.next();
        created = q.text(0);
    }
    const QString before = keep(*db);
    auto ev = evictor();
    // The worker was built on the connection that recreate replaces, so it goes first, and db
    // takes the new connection.
    worker.reset();
    db = ev.recreate();
    EXPECT_EQ(keep(*db), before);
    // No term can be negative, so a sum of 0 means each of them is 0.
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM msg") + scalar(*db, "SELECT count(*) FROM seg")
                  + scalar(*db, "SELECT count(*) FROM msg_fts") + scalar(*db, "SELECT sum(n) + sum(bytes) FROM chats"),
              0);
    Query q(*db, "SELECT value FROM meta WHERE key = 'created'");
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.text(0), created);
}

TEST_F(Evict, RecreateWithoutOwnerFailsBeforeDeleting)
{
    chat(5);
    db->exec("DELETE FROM meta WHERE key = 'user'");
    auto ev = evictor();
    EXPECT_THROW(ev.recreate(), StoreStateError);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chats"), 1);
}

TEST_F(Evict, SecureWipeRestoresThePreviousSetting)
{
    chat(5);
    chat(6);
    for (const char *setting : {"1", "0"}) {
        messages(5, 1, 20);
        messages(6, 1, 2);
        db->exec((std::string("PRAGMA secure_delete = ") + setting).c_str());
        auto ev = evictor();
        ev.secureWipeChat(5);
        EXPECT_EQ(QString::number(scalar(*db, "PRAGMA secure_delete")), QLatin1String(setting));
        EXPECT_EQ(ids(*db, 5), "");
        EXPECT_EQ(segs(*db, 5), "");
        EXPECT_EQ(ids(*db, 6), "1 2");
        EXPECT_EQ(invariantProblems(*db), "");
    }
}

} // namespace
} // namespace doz::store::test
