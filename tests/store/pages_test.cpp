/*
 * Feeds pages of chat history into the store and checks which messages, segments and head_live
 * value they leave behind. page() builds a PageOp for chat 5, the test adds an anchor, seq and
 * asked where they matter, and apply() writes it as part of a batch. A segment is an id range the
 * store holds completely, so it is compared apart from the stored ids. Several tests first apply a
 * delete, a lost file or a stale mark numbered above the page's asked, because the page is then
 * older than what the store knows.
 */
#include "store_test_support.h"

#include "engine/clock.h"

namespace doz::store::test {
namespace {

// Both ends are included, so run(51, 99) holds 49 messages and run(50, 99) holds 50, the two sides
// of the page size that matters in CoveredRangesByKind.
QList<QJsonObject> run(qint64 from, qint64 to)
{
    QList<QJsonObject> out;
    for (qint64 i = from; i <= to; ++i)
        out << msg(i);
    return out;
}

// The flags come in the order live, hasOlder, hasNewer, which is how the bare booleans in the case
// table read. Anchors, seq, asked and home are left for the test to set.
PageOp page(PageKind kind, QList<QJsonObject> messages, bool live, bool hasOlder = false, bool hasNewer = false)
{
    PageOp p;
    p.chat = 5;
    p.kind = kind;
    p.messages = std::move(messages);
    p.live = live;
    p.hasOlder = hasOlder;
    p.hasNewer = hasNewer;
    return p;
}

using Pages = StoreTest;

// What a page proves complete, by kind: the segments and head_live it leaves behind.
TEST_F(Pages, CoveredRangesByKind)
{
    const auto withBefore = [](PageOp p, qint64 a) {
        p.before = a;
        return p;
    };
    const auto withAfter = [](PageOp p, qint64 a) {
        p.after = a;
        return p;
    };
    struct Case {
        const char *name;
        // Segments and messages present before the page.
        const char *setupSql;
        PageOp op;
        const char *segments;
        qint64 headLive;
    };
    // A newest or before page with fewer than 50 messages reaches down to 0 even with hasOlder
    // set: run(51, 99) gives [0,99], while run(50, 99) stops at 50. An around page goes by its
    // flag, so 11 messages with hasOlder start at 10. At the upper end, live without hasNewer
    // opens the segment and sets head_live, except for an empty around page, which has no id to
    // cover.
    const Case cases[] = {
        {"newest 30, live", "", page(PageKind::newest, run(1, 30), true), "[0,OPEN]", 1},
        {"newest 30, not live, after a live page", "INSERT INTO seg VALUES (5, 0, 0, 9007199254740991)",
         page(PageKind::newest, run(1, 30), false), "[0,30]", 0},
        {"newest 60 with older", "", page(PageKind::newest, run(41, 100), false, true), "[41,100]", 0},
        {"newest 60 with older, live", "", page(PageKind::newest, run(41, 100), true, true), "[41,OPEN]", 1},
        {"newest 49 with older reaches the start", "", page(PageKind::newest, run(51, 99), false, true), "[0,99]", 0},
        {"empty newest, live", "", page(PageKind::newest, {}, true), "[0,OPEN]", 1},
        {"empty newest, not live, only clamps", "INSERT INTO seg VALUES (5, 0, 5, 9007199254740991)",
         page(PageKind::newest, {}, false), "", 0},
        {"before 50 with older next to [100,120]", "INSERT INTO seg VALUES (5, 0, 100, 120)",
         withBefore(page(PageKind::before, run(50, 99), true, true, true), 100), "[50,120]", 0},
        {"before 49 with older reaches the start", "INSERT INTO seg VALUES (5, 0, 100, 120)",
         withBefore(page(PageKind::before, run(51, 99), true, true, true), 100), "[0,120]", 0},
        {"around, nothing older, newer exist", "", page(PageKind::around, run(10, 20), true, false, true), "[0,20]", 0},
        {"around with older, at the head, live", "", page(PageKind::around, run(10, 20), true, true, false),
         "[10,OPEN]", 1},
        {"empty newer at the head, live", "INSERT INTO seg VALUES (5, 0, 90, 100)",
         withAfter(page(PageKind::newer, {}, true, true, false), 100), "[90,OPEN]", 1},
        {"empty newer at the head, not live", "INSERT INTO seg VALUES (5, 0, 90, 100)",
         withAfter(page(PageKind::newer, {}, false, true, false), 100), "[90,100]", 0},
        {"newer with more beyond", "INSERT INTO seg VALUES (5, 0, 90, 100)",
         withAfter(page(PageKind::newer, run(101, 110), true, true, true), 100), "[90,110]", 0},
        {"empty around covers nothing", "", page(PageKind::around, {}, true, true, false), "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database. chats has to be emptied too, since head_live is kept
        // there; seq is not put back, so numbers keep rising from case to case.
        db->exec("DELETE FROM msg_fts; DELETE FROM msg; DELETE FROM seg; DELETE FROM chats");
        chat(5);
        db->exec(c.setupSql);
        PageOp op = c.op;
        op.seq = ++seq;
        // With asked equal to the page's own number, no earlier op counts as newer than the read,
        // and the case tests coverage alone.
        op.asked = seq;
        apply({op});
        EXPECT_EQ(segs(*db, 5), c.segments);
        EXPECT_EQ(scalar(*db, "SELECT head_live FROM chats WHERE chat = 5"), c.headLive);
        EXPECT_EQ(invariantProblems(*db), "");
    }
}

// The clamp takes its end from the highest stored message, 200, and not from the page's last id,
// 190. Without it the merged segment would stay open, although a page that is not live proves
// nothing about later messages. The page holds 50 messages with hasOlder, so it starts at 141 and
// not at 0.
TEST_F(Pages, NewestNotLiveClampsAnOpenSegmentFirst)
{
    chat(5);
    apply({PutOp{++seq, 5, {}, msg(200)}});
    db->exec("DELETE FROM seg; INSERT INTO seg VALUES (5, 0, 150, 9007199254740991)");
    PageOp p = page(PageKind::newest, run(141, 190), false, true);
    p.seq = ++seq;
    apply({p});
    // Clamped to [150,200] first, then [141,190] merges into it.
    EXPECT_EQ(segs(*db, 5), "[141,200]");
}

// Op 12 deleted message 5 after the page was asked at 10, so the page's copy is skipped. The
// segment still spans 5, because a deleted message leaves nothing to fetch.
TEST_F(Pages, PageAskedBeforeADeleteDoesNotReviveTheMessage)
{
    chat(5);
    // The second argument is the low water: a read asked at 10 is still out, so the store has to
    // remember delete 12 for it.
    apply({PutOp{11, 5, {}, msg(5)}, DeleteOp{12, 5, 5, {}}}, 10);
    PageOp p = page(PageKind::newest, run(1, 8), true);
    p.seq = 13;
    p.asked = 10;
    apply({p}, 10);
    EXPECT_EQ(ids(*db, 5), "1 2 3 4 6 7 8");
    EXPECT_EQ(segs(*db, 5), "[0,OPEN]");
}

// The page's copy of file f predates op 12, so message 1 is stored with gone set in its file
// object instead of as the page gave it.
TEST_F(Pages, PageAskedBeforeFilesGoneWritesThemGone)
{
    chat(5);
    apply({FilesGoneOp{12, {"f"}}}, 10);
    PageOp p = page(PageKind::newest, {msg(1, "", {{"file", QJsonObject{{"id", "f"}, {"name", "a"}}}}), msg(2)}, true);
    p.seq = 13;
    p.asked = 10;
    apply({p}, 10);
    Query q(*db, "SELECT json_extract(body, '$.file.gone') FROM msg WHERE id = 1");
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.i64(0), 1);
}

// Unlike a deleted id, a stale one is also cut out of the coverage: [0,6] and [8,OPEN] show that
// message 7 exists but is not held.
TEST_F(Pages, PageAskedBeforeTooLongLeavesAHoleAtTheStaleId)
{
    chat(5);
    apply({TooLongOp{12, 5, {}, {7}}}, 10);
    PageOp p = page(PageKind::newest, run(1, 10), true);
    p.seq = 13;
    p.asked = 10;
    apply({p}, 10);
    EXPECT_EQ(ids(*db, 5), "1 2 3 4 5 6 8 9 10");
    EXPECT_EQ(segs(*db, 5), "[0,6] [8,OPEN]");

    // A page asked after the stale mark writes 7 and keeps the range whole.
    PageOp later = page(PageKind::newest, run(1, 10), true);
    later.seq = 14;
    later.asked = 13;
    apply({later}, 10);
    EXPECT_EQ(segs(*db, 5), "[0,OPEN]");
}

// Same ops as in the delete test, but with no low water, meaning that no read is outstanding.
// Delete 12 is then forgotten and a page with asked 10 writes message 5 again, so a low water has
// to be passed for as long as a read is out.
TEST_F(Pages, AfterABatchWithoutLowWaterNothingIsSkipped)
{
    chat(5);
    apply({PutOp{11, 5, {}, msg(5)}, DeleteOp{12, 5, 5, {}}}, std::nullopt);
    PageOp p = page(PageKind::newest, run(1, 8), true);
    p.seq = 13;
    p.asked = 10;
    apply({p});
    EXPECT_EQ(ids(*db, 5), "1 2 3 4 5 6 7 8");
}

TEST_F(Pages, PageCreatesTheChatRowUnderItsHome)
{
    ManualClock clock(5'000'000);
    ScopedClock scoped(clock);
    PageOp p = page(PageKind::newest, run(1, 3), true);
    p.home = "https://b.example";
    p.sortDate = 777;
    p.summary = QJsonObject{{"person", QJsonObject{{"id", 5}}}};
    p.seq = ++seq;
    apply({p});
    // used_at starts as the page's sortDate, 777. Home 1 is the first id given to a named home, 0
    // being the empty one.
    EXPECT_EQ(scalar(*db, "SELECT used_at FROM chats WHERE chat = 5 AND home = 1 AND sort_date = 777"), 777);
    EXPECT_EQ(segs(*db, 5, 1), "[0,OPEN]");

    PageOp now = p;
    now.chat = 6;
    // usedNow takes the time from the scoped clock, 5,000,000, in place of the sort date.
    now.usedNow = true;
    apply({now});
    EXPECT_EQ(scalar(*db, "SELECT used_at FROM chats WHERE chat = 6"), 5'000'000);

    // A page from another home than the row's writes nothing.
    LogCapture log;
    // Its home is left empty while chat 5 is stored under a named one. The op is logged and
    // skipped, and the batch does not throw.
    PageOp other = page(PageKind::newest, run(10, 12), true);
    other.seq = ++seq;
    apply({other});
    EXPECT_EQ(log.lines(), QStringList{"zazazid: store home: PageOp"});
    EXPECT_EQ(ids(*db, 5), "1 2 3");
}

// Without its anchor a before page has no upper end for its range. That counts as bad data, so the
// batch throws, where a wrong home is only logged, and no message stays stored.
TEST_F(Pages, BeforePageWithoutAnchorFailsTheBatch)
{
    chat(5);
    PageOp p = page(PageKind::before, run(1, 3), true);
    p.seq = ++seq;
    EXPECT_THROW(apply({p}), StoreDataError);
    EXPECT_EQ(ids(*db, 5), "");
}

} // namespace
} // namespace doz::store::test
